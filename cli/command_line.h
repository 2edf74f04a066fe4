// The command line, parsed whole before the platform is touched.
#pragma once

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
    bool json;                     // "--json" after "list", "status" or "verify"
    bool service;                  // "--service" after "watch": run as the login agent
};

inline constexpr const char *kUsage =
    "Usage: lidgate status | verify | brightness | dim | off [--dim] | on [--brightness <level>]";

// Reads a display ID as strtoul does in base 10 (leading blanks and a sign allowed);
// the whole text must be the number, from 1 to 4294967295.
bool parse_display_id(const char *text, CGDirectDisplayID *id);

// Ends the process on a malformed command line (status 1) and after answering
// "--help", "-h" or "--version" (status 0).
CommandRequest parse_command_line(int argc, const char *const argv[]);
