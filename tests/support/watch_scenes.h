// What the tests of "lidgate watch" share: the events of a scene (in seconds of
// virtual time, beside the "set" events of worlds.h), its log read back line by line,
// what a lit panel in the desktop is, and which lines of a shared trace are the
// watch's own rather than its commands'.
#pragma once

#include "harness.h"
#include "worlds.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lidgate_test {

inline constexpr int64_t kSecond = 1'000'000;

json set_at(double seconds, const std::string &pointer, const json &value);
json signal_at(double seconds, const char *signal);
json sleep_at(double seconds, double for_seconds);

// The panel (1) and one monitor (2), as a fresh world has them, with these events.
json scene(const std::vector<json> &scripted);
// A run of "lidgate watch" with these options, whose trace (its own and its
// commands') must end clean.
Outcome watch(const json &world, const std::vector<std::string> &options = {});
// The same, with the record of what lidgate changed (and the rest of `run`) set first.
Outcome watch(const json &world, const std::vector<std::string> &options, const RunOptions &run);

// One line of the watch's log: the seconds since the world's wall clock started
// (2026-01-05 09:00:00), and the text after the time; -1 for a line without a time.
struct LogLine {
    int64_t second;
    std::string text;
};
std::vector<LogLine> log_lines(const std::string &log);
// The texts alone, and the second of the first line with this text (-1: none).
std::vector<std::string> log_texts(const std::string &log);
int64_t second_of(const std::string &log, const std::string &text);

// A display as the world file or the journal shows it: in the desktop (listed,
// online, active, mirroring nothing) and lit (its backlight powered, a level above 0).
// The journal's displays carry "backlight"; a world file's panel is judged by its
// backlight services, which `world` gives (null: the display's own "backlight").
bool in_desktop(const json &display);
bool lit_in_desktop(const json &display, const json &world = nullptr);

// Reads a shared trace line by line: the watch's own lines, or its commands' (from the
// start of a command, "posix_spawn(...) -> 0", to the command's own exit line). A hook's
// start, "posix_spawn(/bin/sh, -c, ...)", is the watch's own: a hook traces nothing.
class TraceReader {
public:
    enum class Owner { watch, command, command_exit };
    Owner read(const std::string &line);

private:
    bool in_command_ = false;
};

// The watch's own lines of a trace.
std::vector<std::string> own_lines(const std::vector<std::string> &trace);

// Every look of the watch reads the lid first: the root domain found by its class, its
// two properties, and its release. Takes each such reading out of `calls`, so that
// what is left is what the look asked of the window server; returns how many it took.
size_t take_out_lid_readings(std::vector<std::string> &calls);

// A call of the watch's own, at the time of the watch's latest clock reading before it.
struct Timed {
    int64_t at_us;
    std::string line;
};
// The watch's own lines of a run's trace, each at its time; the clock readings left out.
std::vector<Timed> timed_own_lines(const Outcome &outcome);

}  // namespace lidgate_test
