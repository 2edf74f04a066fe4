// The world file's schema: its keys, their defaults and kinds, and the readings of
// it that every call makes the same way.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using json = nlohmann::json;

json default_world();

// Fills every missing key with its default, so that each reader sees the same world.
void complete_world(json &world);

// The first value of a wrong kind in a completed world, named by its place; none
// when the world can be used.
std::optional<std::string> first_problem(const json &world);

// Ends the process with status 2 when the completed world has a problem.
void check_world(const json &world);

// A key the simulator does not know, at the top level or in a display: a file may
// carry it, but nothing reads it.
struct UnknownKey {
    std::string pointer;
    std::string close_to;  // the place of a known key it may be a misspelling of, or empty
};
std::vector<UnknownKey> unknown_keys(const json &world);

json *find_display(json &world, uint32_t id);
const json *find_display(const json &world, uint32_t id);

// The raw answer of a yes/no query: true and false read as 1 and 0.
int64_t raw_answer(const json &display, const char *key);

// What SLSGetDisplayList reports: the explicit list, or the listed displays.
std::vector<uint32_t> display_list(const json &world);

int64_t clock_of(const json &world);
// How long the system has slept in all, on the virtual clock ("slept_us", 0 when
// absent): the uptime clock is the virtual clock less this.
int64_t slept_of(const json &world);

// The forms of event: a value set at a JSON pointer, the system sleeping for a
// while, a signal sent to the tool process whose pause reaches it, and a command a
// person runs meanwhile (the tool with the event's "run" as its arguments).
enum class EventKind { set, system_sleep, signal, command, record };
EventKind kind_of_event(const json &event);
// The signal a signal event sends: SIGTERM, SIGINT or SIGHUP.
int signal_of_event(const json &event);

// The lid: closed (true) or open; a world without a lid (null) is never closed.
bool lid_closed(const json &world);
// Whether an external display is online, active and awake: what keeps a Mac awake,
// its panel dark, when the lid closes.
bool has_awake_external(const json &world);
// A built-in display as the hardware knows it, whatever CGDisplayIsBuiltin answers
// behind a closed lid.
bool is_builtin_panel(const json &display);

// Whether every pause also takes its length in real time.
bool paces_in_real_time(const json &world);

// Whether the platform calls back the processes registered for notifications (the
// world's "notifications"); registrations are accepted either way.
bool calls_back(const json &world);

// The wall-clock time at clock_us 0, in seconds from 1970-01-01 00:00:00.
int64_t wall_clock_start_seconds(const json &world);
int64_t delay_of(const json &world, const char *change);

}  // namespace sim
