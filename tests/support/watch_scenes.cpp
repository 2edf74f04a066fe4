/*
 * Builds the timed events of a simulated run, runs the watch over them, and takes the resulting
 * log and call trace apart for the tests to check. Times go in as seconds and are stored as whole
 * microseconds; log times come back as seconds from 09:00:00 on the world's first day. The trace
 * mixes the calls of the watch with those of the commands it starts, so it passes through a
 * stateful reader first, and the functions that time calls work on what the reader leaves.
 */
#include "watch_scenes.h"

namespace lidgate_test {

json scene(const std::vector<json> &scripted) {
    json world = default_world();
    // Replaces the whole event list, so a scene holds no events but those given.
    world["events"] = json(scripted);
    return world;
}

Outcome watch(const json &world, const std::vector<std::string> &options) { return watch(world, options, {}); }

Outcome watch(const json &world, const std::vector<std::string> &options, const RunOptions &run) {
    std::vector<std::string> arguments{"watch"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    Outcome outcome = run_program(lidgate_binary(), world, arguments, run);
    // Checked here so that each scene gets the check, whatever else its test looks at.
    expect_nothing_left(outcome);
    return outcome;
}

json set_at(double seconds, const std::string &pointer, const json &value) {
    return event_entry(static_cast<int64_t>(seconds * kSecond), pointer, value);
}

json signal_at(double seconds, const char *signal) {
    return {{"at_us", static_cast<int64_t>(seconds * kSecond)}, {"signal", signal}};
}

json sleep_at(double seconds, double for_seconds) {
    return {{"at_us", static_cast<int64_t>(seconds * kSecond)}, {"sleep_us", static_cast<int64_t>(for_seconds * kSecond)}};
}

namespace {

// "YYYY-MM-DD HH:MM:SS " and the text: seconds from 2026-01-05 09:00:00, days within
// one month.
bool split_line(const std::string &line, LogLine *split) {
    // The length test comes first: it keeps the indexing in range, and a line of exactly 20
    // characters passes with an empty text.
    if (line.size() < 20 || line[4] != '-' || line[10] != ' ' || line[13] != ':' || line[19] != ' ') return false;
    const int64_t day = std::stoll(line.substr(8, 2)), hour = std::stoll(line.substr(11, 2)),
                  minute = std::stoll(line.substr(14, 2)), second = std::stoll(line.substr(17, 2));
    // "2026-01-05 09:01:40" gives 0 + 32400 + 60 + 40 - 32400 = 100.
    split->second = (day - 5) * 86'400 + hour * 3600 + minute * 60 + second - 9 * 3600;
    split->text = line.substr(20);
    return true;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts; a final newline adds no empty line after it,
        // while empty lines in between are kept.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::vector<LogLine> log_lines(const std::string &log) {
    std::vector<LogLine> lines;
    for (const std::string &line : split_lines(log)) {
        // split_line writes nothing when it returns false, so an untimed line keeps -1 and its
        // full text.
        LogLine split{-1, line};
        split_line(line, &split);
        lines.push_back(split);
    }
    return lines;
}

std::vector<std::string> log_texts(const std::string &log) {
    std::vector<std::string> texts;
    for (const LogLine &line : log_lines(log)) texts.push_back(line.text);
    return texts;
}

int64_t second_of(const std::string &log, const std::string &text) {
    for (const LogLine &line : log_lines(log)) {
        if (line.text == text) return line.second;
    }
    return -1;
}

bool in_desktop(const json &display) {
    return display.value("listed", true) && display["online"] == 1 && display["active"] == 1 && display["mirrors"] == 0;
}

namespace {

// The backlight power of a world file's display: its matching services' current state.
int64_t backlight_of(const json &display, const json &world) {
    if (world.is_null()) return display["backlight"].is_number() ? display["backlight"].get<int64_t>() : 0;
    for (const json &service : world["backlight_services"]) {
        const json &properties = service["properties"];
        if (properties.value("DisplayVendorID", json()) == display["vendor"] &&
            properties.value("DisplayProductID", json()) == display["model"]) {
            // The first service that matches both numbers decides; with no match the backlight
            // counts as off.
            return properties["IOPowerManagement"].value("CurrentPowerState", 0);
        }
    }
    return 0;
}

}  // namespace

bool lit_in_desktop(const json &display, const json &world) {
    // The type is tested before the conversion, since get<double>() throws on a value such as
    // null.
    return in_desktop(display) && backlight_of(display, world) > 0 && display["brightness"].is_number() &&
           display["brightness"].get<double>() > 0;
}

TraceReader::Owner TraceReader::read(const std::string &line) {
    if (in_command_) {
        if (line.rfind("exit ", 0) == 0) {
            in_command_ = false;
            return Owner::command_exit;
        }
        // A command that ended without its exit line: the watch's wait comes next.
        if (line.rfind("waitpid(", 0) != 0) return Owner::command;
        // No return here: the waitpid line itself falls through and is counted as the watch's.
        in_command_ = false;
    }
    // A hook runs beside the watch, with no trace of its own: only its start is traced.
    const bool hook = line.rfind("posix_spawn(/bin/sh, ", 0) == 0;
    // Only a start that succeeded opens a command: after a result such as " -> 11" no command
    // lines follow, and the next line is still the watch's.
    in_command_ = !hook && line.rfind("posix_spawn(", 0) == 0 && line.size() > 5 && line.substr(line.size() - 5) == " -> 0";
    return Owner::watch;
}

std::vector<std::string> own_lines(const std::vector<std::string> &trace) {
    std::vector<std::string> own;
    // One reader for the whole trace, from its first line, because the owner of a line depends on
    // those before it.
    TraceReader reader;
    for (const std::string &line : trace) {
        if (reader.read(line) == TraceReader::Owner::watch) own.push_back(line);
    }
    return own;
}

size_t take_out_lid_readings(std::vector<std::string> &calls) {
    const auto starts = [](const std::string &line, const char *start) { return line.rfind(start, 0) == 0; };
    std::vector<std::string> kept;
    size_t taken = 0;
    for (size_t index = 0; index < calls.size(); ++index) {
        // The lookup of the root domain, then only its properties and their values up to
        // its release: the registration for its messages looks it up too, but goes on
        // otherwise.
        size_t end = index + 2;
        if (index + 1 < calls.size() && calls[index] == "IOServiceMatching() -> dictionary" &&
            starts(calls[index + 1], "IOServiceGetMatchingService(")) {
            while (end < calls.size() && (starts(calls[end], "IORegistryEntryCreateCFProperty(") ||
                                          starts(calls[end], "CFGetTypeID(") || starts(calls[end], "CFBoolean") ||
                                          starts(calls[end], "CFRelease("))) {
                ++end;
            }
            if (end < calls.size() && starts(calls[end], "IOObjectRelease(")) {
                ++taken;
                // Lands on the release, which the loop's own increment then steps past. Without a
                // release nothing is skipped: the line is kept and the search resumes at the next
                // one.
                index = end;
                continue;
            }
        }
        kept.push_back(calls[index]);
    }
    calls = kept;
    return taken;
}

std::vector<Timed> timed_own_lines(const Outcome &outcome) {
    std::vector<Timed> timed;
    int64_t now_us = 0;
    const std::string clock = "clock_gettime_nsec_np() -> ";
    for (const std::string &line : own_lines(outcome.trace)) {
        if (line.rfind(clock, 0) == 0) {
            // Nanoseconds to microseconds: 2400000000 becomes 2400000. Calls before the first
            // reading are timed 0, and the commands' readings, already filtered out, don't move
            // the time.
            now_us = std::stoll(line.substr(clock.size())) / 1000;
            continue;
        }
        timed.push_back({now_us, line});
    }
    return timed;
}

}  // namespace lidgate_test
