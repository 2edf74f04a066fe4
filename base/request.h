// What a run was asked to do: the command line as parsed, which the command front
// end fills once and the commands that change the displays read.
#pragma once

#include "base/watch_options.h"

#include <CoreGraphics/CoreGraphics.h>

#include <string_view>

struct CommandRequest {
    std::string_view command;      // the first word as typed; "on" for "--recover <id>"
    CGDirectDisplayID recover_id;  // the ID after "--recover"; 0 when not given
    bool dim;                      // "dim", or "--dim" after "off" or "--hold-off"
    float restore_brightness;      // 0.5 to 1 from "--brightness"; -1 when not given
    bool is_off_family;            // typed "dim", "off" or "--hold-off"
    bool is_hold;                  // typed "--hold-off"
    bool is_on;                    // "on", including "--recover <id>"
    bool json;                     // "--json" after "list", "status", "verify", "doctor" or "events"
    bool service;                  // "--service" after "watch": run as the login agent
    WatchOptions watch;            // "--only", "--ignore" and "--settle" after "watch"
    bool force;                    // "--force" after "off": take the panel out where it comes back only through a lid cycle
    CGDirectDisplayID mirror_onto = 0;  // "--onto <id>" after "off": the display that takes over; 0: the survey's
};

// Reads a display ID as strtoul does in base 10 (leading blanks and a sign allowed);
// the whole text must be the number, from 1 to 4294967295. Both "--recover <id>" and
// "enable"/"disable" <id> read theirs this way.
bool parse_display_id(const char *text, CGDirectDisplayID *id);
