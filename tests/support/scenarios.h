// The catalogue of whole runs of the tool: every command on its success paths and
// its main failure paths. The fault sweep fails each platform call of each one in
// turn; the allocation count runs each one as it stands.
#pragma once

#include "worlds.h"

#include <optional>
#include <string>
#include <vector>

namespace lidgate_test {

// The lines a command may write on standard output, whatever fails.
enum class Output { report, level, off_family, on, toggle, hold, none, usage, list, list_json, status_json, version, doctor,
                    doctor_json, events, events_json };

struct Scenario {
    const char *name;
    json world;
    std::vector<std::string> arguments;
    int status;        // how the run ends as it stands
    std::string line;  // a line it prints (standard output or error), showing the path it took; "": none
    Output output;
    double hold_level = -1;  // for "--hold-off": the level the exit handler writes back
    // The world puts a display to sleep by itself: a blackout is then not the tool's
    // doing, and a platform that answers falsely can make the tool report success
    // before it happens.
    bool world_sleeps_by_itself = false;
    // The record of what lidgate changed, as an earlier run left it; none when absent.
    std::optional<std::string> record = std::nullopt;
    // The panel's ID: the only display the record may name after any run (0: a world
    // of two panels alike, either of which it may name).
    uint32_t panel = 1;
};

const std::vector<Scenario> &scenarios();

}  // namespace lidgate_test
