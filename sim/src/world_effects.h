// What the world does when the tool's changes show, and when virtual time reaches
// an event: one place for every effect, and for the one rule that stops a change
// from showing, the display's "never" list.
#pragma once

#include "world_schema.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace sim {

// The changes of the tool that can show, as a display's "never" list names them.
enum class Change { disable, enable, mirror, desktop_clear, brightness };

// Whether `entry` of a "never" list names a change; the text that lists them all.
bool names_a_change(const json &entry);
const std::string &change_names_text();

// Each shows its change for the display with this ID, unless the display is missing
// or its "never" list holds the change.
void show_enable(json &world, uint32_t id);
void show_disable(json &world, uint32_t id);
void show_brightness(json &world, uint32_t id, double level);
void show_mode_reapplied(json &world, uint32_t id);
// An application-only mirror of `panel` by `external`, owned by `owner_pid` (0: the
// session's). True when it showed.
bool show_mirror(json &world, uint32_t panel, uint32_t external, int owner_pid);
// The panel's desktop windows leave the screen, recorded in `owner_pid`'s mirror.
void show_desktop_clear(json &world, uint32_t panel, int owner_pid);

// A change completed earlier that shows now: an enable, a disable or a desktop clear.
void show_delayed(json &world, Change change, uint32_t id, int owner_pid, int64_t now_us);

// Undoes the application-only configurations whose owner `ended` says is gone; true
// when any was undone.
bool undo_configurations_if(json &world, const std::function<bool(int owner_pid)> &ended);

// The CurrentPowerState of the first backlight service of `display`; null when it
// has none.
json backlight_power_of(const json &world, const json &display);

// Sets the value that a set event names, at `now_us`, with the system's effects: an
// event that sets /lid is a person closing or opening it. The caller completes and
// checks the world afterwards.
void apply_set_event(json &world, const json &event, int64_t now_us);

// What the system does when nothing keeps a Mac with its lid closed awake: it sleeps,
// until the lid opens (a sleep event at `now_us`, as long as the file says the lid
// stays closed). Nothing when the lid is open, or the Mac sleeps for it already.
void sleep_if_lid_keeps_dark(json &world, int64_t now_us);

// Whether an enable of the display with this ID made now is one behind a closed lid.
bool enables_behind_lid(const json &world, uint32_t id);

// The index of the event to apply next among those `eligible` says may apply by
// `until_us`: the earliest, and among equals the first in the array.
std::optional<size_t> next_due_event(const json &world, int64_t until_us, bool (*eligible)(const json &event));

// Applies, in order, the set events whose time the clock has reached; true when any
// did. The system's sleeps and the signals wait for a pause of a tool process.
bool apply_due_events(json &world, int64_t until_us);

}  // namespace sim
