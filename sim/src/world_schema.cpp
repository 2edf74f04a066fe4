/*
 * Builds the default world, fills gaps in a world read from outside, checks it, and answers
 * questions about it. The order matters: complete_world adds the missing keys first, because the
 * checks and most of the readers at the end index keys without asking whether they exist. The
 * checks throw a Problem at the first bad value, and first_problem turns that into text. The
 * defaults do double duty as the list of known keys, which unknown_keys compares with the file to
 * suggest what a misspelled key was meant to be. Apart from the defaults, which are built once,
 * all state lives in the JSON document the caller passes in.
 */
#include "world_schema.h"

#include "fatal.h"
#include "wall_clock.h"
#include "world_effects.h"

#include "lidgate_sim/calls.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>

namespace sim {

namespace {

// The display keys that hold an integer or a boolean. check_display reads them without testing for
// presence, so a name added here also needs a default in default_display.
constexpr const char *kDisplayFlags[] = {"builtin", "online", "active",
                                         "asleep",  "main",   "in_mirror_set"};

// The key set matters as much as the values: complete_world copies from it whatever a display
// lacks, and unknown_keys reports display keys that are not in it. A new display property
// therefore starts here.
json default_display(uint32_t id) {
    return {{"id", id},
            {"builtin", 0},
            {"online", 1},
            {"active", 1},
            {"asleep", 0},
            {"main", 0},
            {"in_mirror_set", 0},
            {"mirrors", 0},
            {"vendor", 0},
            {"model", 0},
            {"serial", 0},
            {"bounds", {0, 0, 1920, 1080}},
            {"mode", true},
            {"brightness", nullptr},
            {"listed", true},
            {"unlisted_when_disabled", false},
            {"never", json::array()},
            {"dark_until_mode_reapplied", false}};
}

// Never destroyed, like the session that reads it: destroying a JSON document
// allocates, and at exit that would be nobody's work.
const json &defaults() {
    // The static pointer is set on the first call, and later calls return the same document.
    // Callers get a const reference, so whoever wants to change it takes a copy, as unknown_keys
    // does.
    static const json *const world = new json([] {
        json panel = default_display(1);
        panel["builtin"] = 1;
        panel["vendor"] = 1552;
        panel["model"] = 41240;
        panel["bounds"] = {0, 0, 1512, 982};
        panel["brightness"] = 0.75;
        json monitor = default_display(2);
        monitor["main"] = 1;
        monitor["vendor"] = 4268;  // DEL
        monitor["model"] = 16620;
        monitor["serial"] = 7;
        // The monitor's x of 1512 is the panel's width, so the two displays sit side by side
        // without overlapping. The two windows below repeat these bounds, one per display, and
        // need to move with them.
        monitor["bounds"] = {1512, 0, 2560, 1440};
        const int desktop_level = -2147483623;
        // The backlight service carries the same vendor and product numbers as the panel above,
        // 1552 and 41240. Change them together if the service is to go on describing that panel.
        return json{
            {"clock_us", 0},
            {"desktop_window_level", desktop_level},
            {"displays", {panel, monitor}},
            {"list_error", 0},
            {"backlight_services",
             {{{"properties",
                {{"DisplayVendorID", 1552},
                 {"DisplayProductID", 41240},
                 {"IOPowerManagement", {{"CurrentPowerState", 4}, {"MaxPowerState", 4}}}}}}}},
            {"windows",
             {{{"number", 41},
               {"owner", "Dock"},
               {"layer", desktop_level - 1},
               {"bounds", {0, 0, 1512, 982}},
               {"onscreen", true}},
              {{"number", 42},
               {"owner", "Dock"},
               {"layer", desktop_level - 1},
               {"bounds", {1512, 0, 2560, 1440}},
               {"onscreen", true}}}},
            {"libraries", {{"skylight", true}, {"display_services", true}}},
            {"delays_us", {{"enable", 300000}, {"disable", 200000}, {"desktop_clear", 200000}}},
            {"faults", json::array()},
            {"events", json::array()},
            {"app_configurations", json::array()},
            {"pace", "virtual"},
            {"notifications", true},
            {"wall_clock_start", "2026-01-05 09:00:00"},
            {"lid", "open"},
            {"model", "Mac14,2"},
            {"os_version", "14.2.1"},
            {"disabled_panel_returns", "on_enable"},
            {"login_agent_loaded", false},
            {"homebrew_service_loaded", false},
            {"say_lasts_us", 0},
            {"login_agents", json::array()},
            {"enabled_behind_lid", json::array()}};
    }());
    // A key added to this document is at once filled into worlds that lack it and accepted by
    // unknown_keys. It still needs its own check in check_completed_world, since nothing there
    // walks the defaults.
    return *world;
}

// Keys the simulator reads that have no default.
constexpr const char *kOptionalKeys[] = {"display_list", "session_lock_limit_us", "ran", "panels_out_until_lid_cycle",
                                         "panels_behind_lid", "asleep_for_lid", "slept_us"};

// What a check throws at the first problem it finds; first_problem catches it.
struct Problem {
    // Place and complaint in one text, such as "/displays/0/id must be a display ID".
    std::string what;
};

// The condition is evaluated before the call, so a check that guards a later read has to be an
// earlier require of its own, or come first in an && chain. Code after a failed require does not
// run.
void require(bool ok, const std::string &pointer, const std::string &what) {
    if (!ok) throw Problem{pointer + " " + what};
}

// True for signed and unsigned numbers alike. A number written with a fraction, such as 1.0, is a
// float to the JSON library and is refused.
bool is_integer(const json &value) { return value.is_number_integer(); }

// The library keeps signed and unsigned integers apart. An unsigned one is compared as uint64_t,
// because reading a value above INT64_MAX as int64_t would turn it negative and let it slip under
// the upper bound.
bool fits(const json &value, int64_t low, int64_t high) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(high);
    if (!value.is_number_integer()) return false;
    const int64_t number = value.get<int64_t>();
    return number >= low && number <= high;
}

// Expects a display that complete_world has filled. That function passes over an entry that is no
// object or has no "id", so these two are required first, before the reads that rely on the
// defaults.
void check_display(const json &display, const std::string &at) {
    require(display.is_object(), at, "must be an object");
    require(display.contains("id"), at, "needs an \"id\"");
    require(fits(display["id"], 0, UINT32_MAX), at + "/id", "must be a display ID");
    for (const char *flag : kDisplayFlags) {
        const json &value = display[flag];
        // The range spans both signed and unsigned 32-bit answers, so -1 and 4294967295 both pass.
        // raw_answer later hands them on unchanged as 64-bit numbers.
        require(value.is_boolean() || fits(value, INT32_MIN, UINT32_MAX), at + "/" + flag,
                "must be an integer or a boolean");
    }
    for (const char *number : {"mirrors", "vendor", "model", "serial"}) {
        require(fits(display[number], 0, UINT32_MAX), at + "/" + number,
                "must be a 32-bit unsigned integer");
    }
    const json &bounds = display["bounds"];
    require(bounds.is_array() && bounds.size() == 4, at + "/bounds",
            "must be [x, y, width, height]");
    for (const json &value : bounds) require(value.is_number(), at + "/bounds", "must hold numbers");
    const json &brightness = display["brightness"];
    // JSON has no way to write a NaN, so the string "nan" stands in for it. Code that reads the
    // brightness has to expect a number, null or this string.
    require(brightness.is_null() || brightness.is_number() || brightness == "nan",
            at + "/brightness", "must be a number, null or \"nan\"");
    for (const char *flag : {"mode", "listed", "unlisted_when_disabled", "dark_until_mode_reapplied"}) {
        require(display[flag].is_boolean(), at + "/" + flag, "must be a boolean");
    }
    require(display["never"].is_array(), at + "/never", "must be an array");
    for (const json &change : display["never"]) {
        require(names_a_change(change), at + "/never", "may hold only " + change_names_text());
    }
}

void check_library(const json &library, const std::string &at) {
    require(library.is_boolean() || library.is_array(), at, "must be a boolean or an array of names");
    if (library.is_array()) {
        for (const json &name : library) require(name.is_string(), at, "must hold function names");
    }
}

void check_fault(const json &fault, const std::string &at) {
    using lidgate_sim::CallKind;
    require(fault.is_object() && fault.contains("call") && fault["call"].is_string(), at,
            "must name its \"call\"");
    const lidgate_sim::PlatformCall *call = lidgate_sim::find_platform_call(fault["call"].get<std::string>());
    // This has to throw before the next line dereferences the pointer.
    require(call != nullptr, at + "/call", "names no platform call the simulator serves");
    require(lidgate_sim::can_fail(*call), at + "/call", "names a call that cannot fail");
    if (fault.contains("nth")) {
        require(fits(fault["nth"], 1, INT64_MAX), at + "/nth", "must be a positive integer");
    }
    if (fault.contains("fired")) {
        require(fits(fault["fired"], 0, INT64_MAX), at + "/fired", "must be a non-negative integer");
    }
    require(fault.contains("result"), at, "needs a \"result\"");
    const json &result = fault["result"];
    // What a fault may return depends on the kind of call it replaces, so the same "result" can be
    // right for one call and wrong for another: null fits an object call but not a code call.
    switch (call->kind) {
        case CallKind::code:
            require(fits(result, INT32_MIN, INT32_MAX), at + "/result",
                    "must be an integer code for this call");
            break;
        case CallKind::answer:
            require(result.is_boolean() || fits(result, INT64_MIN, UINT32_MAX), at + "/result",
                    "must be an integer or a boolean for this call");
            break;
        case CallKind::object:
            require(result.is_null(), at + "/result", "must be null for a call that returns an object");
            break;
        case CallKind::rect:
            require(result.is_array() && result.size() == 4, at + "/result",
                    "must be [x, y, width, height] for this call");
            break;
        case CallKind::unfaultable: break;  // refused above
    }
}

struct SignalName {
    const char *name;
    int number;
};

// check_event accepts exactly the names in this table and signal_of_event looks numbers up in it,
// so a name added here works in both. The message in check_event spells the names out and needs
// the same change.
constexpr SignalName kSignalNames[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}};

void check_event(const json &event, const std::string &at) {
    require(event.is_object(), at, "must be an object");
    require(event.contains("at_us") && is_integer(event["at_us"]), at + "/at_us", "must be an integer");
    // Counts keys, not values, so {"record": null} counts as a record event. An event with both
    // "set" and "run" gives 2 and one with just "at_us" gives 0; both are refused. kind_of_event
    // relies on this when it returns at the first key it finds.
    const int forms = (event.contains("set") ? 1 : 0) + (event.contains("sleep_us") ? 1 : 0) +
                      (event.contains("signal") ? 1 : 0) + (event.contains("run") ? 1 : 0) +
                      (event.contains("record") ? 1 : 0);
    require(forms == 1, at, "needs exactly one of \"set\", \"sleep_us\", \"signal\", \"run\" and \"record\"");
    if (event.contains("record")) {
        require(event["record"].is_null() || event["record"].is_string(), at + "/record",
                "must be the record's text, or null to delete it");
        return;
    }
    if (event.contains("run")) {
        const json &words = event["run"];
        require(words.is_array() && !words.empty() &&
                    std::all_of(words.begin(), words.end(), [](const json &word) { return word.is_string(); }),
                at + "/run", "must be a non-empty array of strings");
        return;
    }
    if (event.contains("sleep_us")) {
        require(fits(event["sleep_us"], 0, INT64_MAX), at + "/sleep_us", "must be a non-negative integer");
        return;
    }
    if (event.contains("signal")) {
        bool known = false;
        for (const SignalName &signal : kSignalNames) known = known || event["signal"] == signal.name;
        require(known, at + "/signal", "must be \"TERM\", \"INT\" or \"HUP\"");
        return;
    }
    require(event["set"].is_string(), at + "/set", "must be a JSON pointer");
    // Null is a legitimate value to set, so the key's presence is tested rather than its content.
    require(event.contains("value"), at, "needs a \"value\"");
    try {
        // Constructing the pointer is the syntax check: the library throws on text such as "lid"
        // without its leading slash. The empty string parses, as a pointer to the whole document,
        // so it is refused separately. That refusal is a Problem, not a json::exception, and so
        // passes the catch below with its own message.
        json::json_pointer pointer(event["set"].get<std::string>());
        require(!pointer.empty(), at + "/set", "must name a value inside the world");
    } catch (const json::exception &) {
        throw Problem{at + "/set is not a JSON pointer"};
    }
}

template <typename Check>
void check_array(const json &world, const char *key, Check check) {
    // Read without a presence test: the key must have a default, or the caller must first ask
    // whether the world contains it, as is done for "display_list".
    const json &array = world[key];
    require(array.is_array(), std::string("/") + key, "must be an array");
    for (size_t index = 0; index < array.size(); ++index) {
        // The check receives the element's own pointer, so a fault in the second display is
        // reported under "/displays/1".
        check(array[index], std::string("/") + key + "/" + std::to_string(index));
    }
}

// Call after complete_world: a key that has a default is read here as if present. Keys without one
// are tested with contains first. Checking stops at the first problem, so a world with several
// shows them one at a time.
void check_completed_world(const json &world) {
    require(world.is_object(), "the world", "must be a JSON object");
    // An unsigned value above INT64_MAX becomes negative when read as int64_t, so the second half
    // refuses it as well.
    require(is_integer(world["clock_us"]) && world["clock_us"].get<int64_t>() >= 0, "/clock_us",
            "must be a non-negative integer");
    require(fits(world["desktop_window_level"], INT32_MIN, INT32_MAX), "/desktop_window_level",
            "must be a 32-bit integer");
    check_array(world, "displays", check_display);
    if (world.contains("display_list")) {
        check_array(world, "display_list", [](const json &id, const std::string &at) {
            require(fits(id, 0, UINT32_MAX), at, "must be a display ID");
        });
    }
    require(fits(world["list_error"], INT32_MIN, INT32_MAX), "/list_error", "must be a 32-bit integer");
    if (world.contains("session_lock_limit_us")) {
        require(fits(world["session_lock_limit_us"], 0, INT64_MAX), "/session_lock_limit_us",
                "must be a non-negative integer");
    }
    check_array(world, "backlight_services", [](const json &service, const std::string &at) {
        require(service.is_object(), at, "must be an object");
        if (service.contains("properties")) {
            require(service["properties"].is_object(), at + "/properties", "must be an object");
        }
    });
    check_array(world, "windows", [](const json &window, const std::string &at) {
        require(window.is_object(), at, "must be an object");
    });
    require(world["libraries"].is_object(), "/libraries", "must be an object");
    // complete_world fills these two names in when "libraries" is an object, which is why the line
    // above has to come first.
    check_library(world["libraries"]["skylight"], "/libraries/skylight");
    check_library(world["libraries"]["display_services"], "/libraries/display_services");
    require(world["delays_us"].is_object(), "/delays_us", "must be an object");
    // Goes over the keys that are there, not a fixed list, so a delay with an unfamiliar name must
    // be a non-negative integer too.
    for (const auto &[key, value] : world["delays_us"].items()) {
        require(fits(value, 0, INT64_MAX), "/delays_us/" + key, "must be a non-negative integer");
    }
    check_array(world, "faults", check_fault);
    check_array(world, "events", check_event);
    check_array(world, "app_configurations", [](const json &configuration, const std::string &at) {
        require(configuration.is_object() && is_integer(configuration["pid"]), at,
                "must be an application-only configuration");
    });
    require(world["pace"] == "virtual" || world["pace"] == "real", "/pace", "must be \"virtual\" or \"real\"");
    require(world["notifications"].is_boolean(), "/notifications", "must be true or false");
    const json &lid = world["lid"];
    require(lid.is_null() || lid == "open" || lid == "closed", "/lid", "must be \"open\", \"closed\" or null");
    require(world["model"].is_string(), "/model", "must be a string");
    require(world["os_version"].is_string(), "/os_version", "must be a string");
    require(world["disabled_panel_returns"] == "on_enable" || world["disabled_panel_returns"] == "on_lid_cycle",
            "/disabled_panel_returns", "must be \"on_enable\" or \"on_lid_cycle\"");
    require(world["login_agent_loaded"].is_boolean(), "/login_agent_loaded", "must be true or false");
    require(world["homebrew_service_loaded"].is_boolean(), "/homebrew_service_loaded", "must be true or false");
    require(fits(world["say_lasts_us"], 0, INT64_MAX), "/say_lasts_us", "must be a number of microseconds");
    check_array(world, "login_agents", [](const json &label, const std::string &at) {
        require(label.is_string(), at, "must be a login agent's label");
    });
    require(world["enabled_behind_lid"].is_array(), "/enabled_behind_lid", "must be an array");
    for (const char *key : {"panels_out_until_lid_cycle", "panels_behind_lid"}) {
        // These keys have no default, and a world without them is valid.
        if (!world.contains(key)) continue;
        check_array(world, key, [](const json &id, const std::string &at) {
            require(fits(id, 0, UINT32_MAX), at, "must be a display ID");
        });
    }
    const json &start = world["wall_clock_start"];
    // The text is parsed by the same function that wall_clock_start_seconds uses, so a start time
    // that passes here can be converted there.
    require(start.is_string() && seconds_of_time_text(start.get<std::string>()).has_value(), "/wall_clock_start",
            "must be a time as \"YYYY-MM-DD HH:MM:SS\"");
}

// How many single-character edits turn one key into the other.
size_t edit_distance(const std::string &a, const std::string &b) {
    // One row of the usual edit-distance table, overwritten for each character of a. After i
    // characters, row[j] is the distance from those to the first j characters of b. For "lod" and
    // "lid" the row goes 0 1 2 3, then 1 0 1 2, then 2 1 1 2, then 3 2 2 1, and the last cell
    // gives 1.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the next column needs it as its diagonal.
            const size_t above = row[j];
            // The three choices are to drop a character of a, to insert one of b, or to go on from
            // the diagonal, which costs nothing when the two characters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Compares one level of keys and does not look inside their values. With no candidate near enough,
// close_to stays empty and the key is still reported.
void add_unknown_keys(const json &object, const json &known, const std::string &at, std::vector<UnknownKey> &unknown) {
    if (!object.is_object()) return;
    for (const auto &[key, value] : object.items()) {
        if (known.contains(key)) continue;
        std::string close_to;
        size_t closest = 3;  // farther than two edits is no misspelling
        for (const auto &[candidate, ignored] : known.items()) {
            const size_t distance = edit_distance(key, candidate);
            // Strictly less, so the first candidate wins a tie. "displys" is one edit from
            // "displays" and gets that suggestion; a key three edits from everything gets none.
            if (distance < closest) {
                closest = distance;
                close_to = at + "/" + candidate;
            }
        }
        unknown.push_back({at + "/" + key, close_to});
    }
}

}  // namespace

json default_world() { return defaults(); }

// Adds what is missing and overwrites nothing, so completing a world twice changes nothing more. A
// world that is no object is left as it is for first_problem to refuse.
void complete_world(json &world) {
    if (!world.is_object()) return;
    for (const auto &[key, value] : defaults().items()) {
        // Presence decides, not content: a "lid" of null stays null. A key that is present is kept
        // whole, so a world with its own "windows" gets none of the default ones; the nested
        // values completed below are the exceptions.
        if (!world.contains(key)) world[key] = value;
    }
    if (!world["displays"].is_array()) return;
    for (json &display : world["displays"]) {
        // Left unfilled so that check_display can complain of the missing "id". Filling it in
        // would quietly give the display the ID 0.
        if (!display.is_object() || !display.contains("id")) continue;
        const json filled = default_display(0);
        for (const auto &[key, value] : filled.items()) {
            if (!display.contains(key)) display[key] = value;
        }
    }
    if (world["delays_us"].is_object()) {
        // Merged key by key, so {"enable": 0} keeps its 0 and gains "disable" and "desktop_clear"
        // at 200000 each.
        for (const auto &[key, value] : defaults()["delays_us"].items()) {
            if (!world["delays_us"].contains(key)) world["delays_us"][key] = value;
        }
    }
    if (world["libraries"].is_object()) {
        for (const auto &[key, value] : defaults()["libraries"].items()) {
            if (!world["libraries"].contains(key)) world["libraries"][key] = value;
        }
    }
}

// Expects a completed world, and returns none when every check passes.
std::optional<std::string> first_problem(const json &world) {
    try {
        check_completed_world(world);
    } catch (const Problem &problem) {
        return problem.what;
    }
    return std::nullopt;
}

void check_world(const json &world) {
    if (const std::optional<std::string> problem = first_problem(world)) unusable_world(*problem);
}

std::vector<UnknownKey> unknown_keys(const json &world) {
    std::vector<UnknownKey> unknown;
    if (!world.is_object()) return unknown;
    json top_keys = defaults();
    // Just the names count here, so null will do as the value. Without this step, keys such as
    // "ran" or "slept_us" would be reported as unknown.
    for (const char *optional : kOptionalKeys) top_keys[optional] = nullptr;
    add_unknown_keys(world, top_keys, "", unknown);
    // Uses value() with a fallback, since this function does not need a completed world: a missing
    // "displays" gives null, which the next line turns into an early return.
    const json &displays = world.value("displays", json());
    if (!displays.is_array()) return unknown;
    const json display_keys = default_display(0);
    for (size_t index = 0; index < displays.size(); ++index) {
        add_unknown_keys(displays[index], display_keys, "/displays/" + std::to_string(index), unknown);
    }
    return unknown;
}

// The pointer leads into the world's own array, so edits through it change the world, and adding
// or removing displays can leave it dangling. If two displays share an ID, the first is found.
// Null means there is no such display.
json *find_display(json &world, uint32_t id) {
    for (json &display : world["displays"]) {
        if (display["id"] == id) return &display;
    }
    return nullptr;
}

const json *find_display(const json &world, uint32_t id) {
    for (const json &display : world["displays"]) {
        if (display["id"] == id) return &display;
    }
    return nullptr;
}

// Booleans become 1 or 0, and integers pass through as written, so callers can see answers such as
// 2 or -1. The value must be one of the two, which check_display ensures for the flags.
int64_t raw_answer(const json &display, const char *key) {
    const json &value = display[key];
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return value.get<int64_t>();
}

std::vector<uint32_t> display_list(const json &world) {
    std::vector<uint32_t> list;
    // An explicit list replaces the computed one entirely: the "listed" flags are ignored, and its
    // IDs are returned in order, including repeats and IDs that no display has.
    if (world.contains("display_list")) {
        for (const json &id : world["display_list"]) list.push_back(id.get<uint32_t>());
        return list;
    }
    for (const json &display : world["displays"]) {
        if (display["listed"].get<bool>()) list.push_back(display["id"].get<uint32_t>());
    }
    return list;
}

int64_t clock_of(const json &world) { return world["clock_us"].get<int64_t>(); }

int64_t slept_of(const json &world) {
    const auto slept = world.find("slept_us");
    // This key has no default and no check, so the reader itself takes a missing or non-integer
    // value as 0.
    return slept != world.end() && slept->is_number_integer() ? slept->get<int64_t>() : 0;
}

EventKind kind_of_event(const json &event) {
    if (event.contains("sleep_us")) return EventKind::system_sleep;
    if (event.contains("signal")) return EventKind::signal;
    if (event.contains("run")) return EventKind::command;
    if (event.contains("record")) return EventKind::record;
    // Whatever has none of the other keys is taken for a set event, which holds because
    // check_event demands exactly one form.
    return EventKind::set;
}

int signal_of_event(const json &event) {
    for (const SignalName &signal : kSignalNames) {
        if (event["signal"] == signal.name) return signal.number;
    }
    // Reached for a name outside the table, which check_event refuses. The event must have a
    // "signal" key.
    return 0;
}

// A null lid compares unequal to "closed", so it counts as not closed, and so does a missing key.
bool lid_closed(const json &world) { return world.value("lid", json("open")) == "closed"; }

bool is_builtin_panel(const json &display) { return raw_answer(display, "builtin") != 0; }

bool has_awake_external(const json &world) {
    for (const json &display : world["displays"]) {
        if (is_builtin_panel(display)) continue;
        // Online and active must be exactly 1 and asleep exactly 0, so a display that answers 2
        // for online does not count. The built-in test differs: any non-zero answer makes a
        // display the panel.
        if (raw_answer(display, "online") == 1 && raw_answer(display, "active") == 1 &&
            raw_answer(display, "asleep") == 0) {
            return true;
        }
    }
    return false;
}

bool paces_in_real_time(const json &world) { return world["pace"] == "real"; }

bool calls_back(const json &world) { return world["notifications"].get<bool>(); }

int64_t wall_clock_start_seconds(const json &world) {
    // On a checked world the text parses, so the 0 is not used there.
    return seconds_of_time_text(world["wall_clock_start"].get<std::string>()).value_or(0);
}

int64_t delay_of(const json &world, const char *change) {
    // A change with no entry takes no time: the result is 0, not an error.
    return world["delays_us"].value(change, json(0)).get<int64_t>();
}

}  // namespace sim
