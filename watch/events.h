// "lidgate events": follows the panel, the monitors, the Mac's sleep and the lid, and
// writes a line each time one of them changes, for a status bar, a script or a parent
// app that only wants to know. It changes nothing, takes no lock and writes no record:
// it waits as the watch waits, told of changes, and looks at the displays as the watch
// does.
#pragma once

#include "observe/display_maker.h"
#include "observe/listing.h"
#include "platform/lid.h"
#include "platform/skylight.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>

// An online external display as the follower knows it: named once, when first seen.
struct FollowedMonitor {
    CGDirectDisplayID display;
    bool asleep;
    MonitorName name;
};

// How things stand, as one look, the lid and the system's messages tell it.
struct FollowedState {
    CGDirectDisplayID panel;  // the built-in display's ID as last found; 0: none known
    bool panel_in;            // online and active: in the desktop, or mirrored by a hold
    bool panel_lit;           // as "verify" judges it; an out panel is dark
    LidPosition lid;
    bool mac_asleep;          // told the Mac is going to sleep, and not yet of its wake
    FollowedMonitor monitors[kDisplayListCapacity];  // the online external displays, in list order
    uint32_t monitor_count;
};

enum class FollowedEvent {
    state,
    panel_in,
    panel_out,
    panel_lit,
    panel_dark,
    arrived,
    left,
    asleep,
    awake,
    sleep,
    wake,
    lid_closed,
    lid_opened,
};

// The word a line says for the event: "panel-in", "lid-closed", ...
const char *event_word(FollowedEvent event);

// One line to write: its event, and the monitor it is about as "list" names it (null
// when none), pointing into one of the two states compared.
struct EventLine {
    FollowedEvent event;
    const char *monitor;
};

// The most lines one comparison yields: the Mac's sleep or wake and the lid, every
// monitor that left, every one that arrived (with its sleep, if asleep), and the
// panel's place and light.
inline constexpr uint32_t kMostEventLines = 2 + 3 * kDisplayListCapacity + 2;

// The lines that take a follower from `before` to `after`, in the order a reader meets
// causes before effects: the Mac's sleep or wake, the lid, the monitors that left (in
// the order they were listed), those that arrived (each followed by "asleep" when it
// arrived asleep), those that fell asleep or woke, then the panel's place and its
// light. Returns how many were written into `lines`.
uint32_t compare_followed(const FollowedState &before, const FollowedState &after, EventLine (&lines)[kMostEventLines]);

// Runs until a termination signal, or until a line cannot be written: writes the
// "state" line, then a line for each change, as text or (`json`) one JSON object a
// line. Returns 0.
int follow_events(const SkyLightCalls &calls, bool json);
