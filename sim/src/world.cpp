/*
 * Keeps the simulated world as a JSON document: its defaults, its validity rules, the changes that
 * display calls make to it, and its file. Loading parses the file, fills in missing keys, checks
 * the result, undoes configurations whose process has ended, applies the events already due, and
 * stores the world again if those last two steps changed it. The show functions edit a world in
 * memory and assume that it was completed and checked. Loading and storing take no lock
 * themselves; WorldLock is what keeps processes apart. A world that fails a check ends the
 * process.
 */
#include "world.h"

#include "calls.h"
#include "session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace sim {

// _exit runs no exit handlers or destructors, so the kept trace lines are written out by hand
// first. It asks for instance() and not get(), because get() would start the session and load a
// world, which may be the very thing that failed.
void unusable_world(const std::string &why) {
    Session::instance().flush_trace();
    std::fprintf(stderr, "lidgate-sim: the world cannot be used: %s\n", why.c_str());
    std::fflush(stderr);
    _exit(2);
}

// Ends the process in the same way as unusable_world, but with status 3 instead of 2, so that a
// caller can tell a wrong use of the platform from a bad world.
void misuse(const std::string &what) {
    Session::instance().flush_trace();
    std::fprintf(stderr, "lidgate-sim: platform misuse: %s\n", what.c_str());
    std::fflush(stderr);
    _exit(3);
}

namespace {

constexpr const char *kDisplayFlags[] = {"builtin", "online", "active",
                                         "asleep",  "main",   "in_mirror_set"};
// The names that a display's "never" may hold. The message in check_display spells them out again,
// so the two have to change together.
constexpr const char *kChanges[] = {"disable", "enable", "mirror", "desktop_clear", "brightness"};

// The fields that complete_world gives a display which lacks them. A null brightness is not a
// number, so such a display counts as unlit in update_backlight_power.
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
    static const json *const world = new json([] {
        json panel = default_display(1);
        panel["builtin"] = 1;
        panel["vendor"] = 1552;
        panel["model"] = 41240;
        panel["bounds"] = {0, 0, 1512, 982};
        panel["brightness"] = 0.75;
        json monitor = default_display(2);
        monitor["main"] = 1;
        monitor["bounds"] = {1512, 0, 2560, 1440};
        // The two Dock windows below sit one layer under this, at -2147483624. Their bounds equal
        // those of the panel and the monitor, which is how show_desktop_clear finds the windows
        // that belong to a display.
        const int desktop_level = -2147483623;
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
            {"app_configurations", json::array()}};
    }());
    return *world;
}

std::string where(const std::string &pointer, const char *what) {
    return pointer + " " + what;
}

// Does not return when `ok` is false, so the code after a call may rely on what was tested. The
// message reads like "/displays/0/id must be a display ID".
void require(bool ok, const std::string &pointer, const char *what) {
    if (!ok) unusable_world(where(pointer, what));
}

bool is_integer(const json &value) { return value.is_number_integer(); }

bool fits(const json &value, int64_t low, int64_t high) {
    // The parser stores non-negative integers as unsigned. Comparing them as uint64_t keeps a
    // number above INT64_MAX from wrapping to a negative one; `high` must not be negative for the
    // cast to hold.
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(high);
    if (!value.is_number_integer()) return false;
    const int64_t number = value.get<int64_t>();
    return number >= low && number <= high;
}

// Reads most fields without testing that they are there, which on a const document is undefined
// for a missing key, so complete_world has to run first. "id" is tested because complete_world
// does not supply it.
void check_display(const json &display, const std::string &at) {
    require(display.is_object(), at, "must be an object");
    require(display.contains("id"), at, "needs an \"id\"");
    require(fits(display["id"], 0, UINT32_MAX), at + "/id", "must be a display ID");
    for (const char *flag : kDisplayFlags) {
        const json &value = display[flag];
        require(value.is_boolean() || fits(value, INT32_MIN, UINT32_MAX), at + "/" + flag,
                "must be an integer or a boolean");
    }
    for (const char *number : {"mirrors", "vendor", "model"}) {
        require(fits(display[number], 0, UINT32_MAX), at + "/" + number,
                "must be a 32-bit unsigned integer");
    }
    const json &bounds = display["bounds"];
    require(bounds.is_array() && bounds.size() == 4, at + "/bounds",
            "must be [x, y, width, height]");
    for (const json &value : bounds) require(value.is_number(), at + "/bounds", "must hold numbers");
    const json &brightness = display["brightness"];
    // JSON has no NaN, so the string "nan" stands for it in the file.
    require(brightness.is_null() || brightness.is_number() || brightness == "nan",
            at + "/brightness", "must be a number, null or \"nan\"");
    for (const char *flag : {"mode", "listed", "unlisted_when_disabled", "dark_until_mode_reapplied"}) {
        require(display[flag].is_boolean(), at + "/" + flag, "must be a boolean");
    }
    require(display["never"].is_array(), at + "/never", "must be an array");
    for (const json &change : display["never"]) {
        bool known = false;
        for (const char *name : kChanges) known = known || change == name;
        require(known, at + "/never",
                "may hold only \"disable\", \"enable\", \"mirror\", \"desktop_clear\", \"brightness\"");
    }
}

void check_library(const json &library, const std::string &at) {
    require(library.is_boolean() || library.is_array(), at, "must be a boolean or an array of names");
    if (library.is_array()) {
        for (const json &name : library) require(name.is_string(), at, "must hold function names");
    }
}

// The call's kind is looked up before the result is examined, because it decides which results are
// valid: an integer code, an integer or boolean, null, or four array entries. A release call is
// refused whatever its result.
void check_fault(const json &fault, const std::string &at) {
    require(fault.is_object() && fault.contains("call") && fault["call"].is_string(), at,
            "must name its \"call\"");
    const std::string call = fault["call"].get<std::string>();
    const CallKind *kind = call_kind(call);
    require(kind != nullptr, at + "/call", "names no platform call the simulator serves");
    if (fault.contains("nth")) {
        require(fits(fault["nth"], 1, INT64_MAX), at + "/nth", "must be a positive integer");
    }
    require(fault.contains("result"), at, "needs a \"result\"");
    const json &result = fault["result"];
    switch (*kind) {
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
        case CallKind::unfaultable:
            unusable_world(where(at + "/call", "names a release call, which cannot fail"));
    }
}

// An event's time may be negative or already past. It is then due at once, since the clock is at
// least 0 and load_world applies what is due by the clock.
void check_event(const json &event, const std::string &at) {
    require(event.is_object(), at, "must be an object");
    require(event.contains("at_us") && is_integer(event["at_us"]), at + "/at_us", "must be an integer");
    require(event.contains("set") && event["set"].is_string(), at + "/set", "must be a JSON pointer");
    require(event.contains("value"), at, "needs a \"value\"");
    try {
        // The constructor throws on a malformed pointer, such as one that does not begin with a
        // slash. An empty pointer is well formed but would replace the whole world. Whether the
        // path can be reached is found out only when the event applies.
        json::json_pointer pointer(event["set"].get<std::string>());
        require(!pointer.empty(), at + "/set", "must name a value inside the world");
    } catch (const json::exception &) {
        unusable_world(where(at + "/set", "is not a JSON pointer"));
    }
}

// Hands each element to `check` with its path, such as "/displays/0", for the message. The key
// must be present, so this too relies on complete_world.
template <typename Check>
void check_array(const json &world, const char *key, Check check) {
    const json &array = world[key];
    require(array.is_array(), std::string("/") + key, "must be an array");
    for (size_t index = 0; index < array.size(); ++index) {
        check(array[index], std::string("/") + key + "/" + std::to_string(index));
    }
}

bool process_has_ended(int pid) {
    // kill() with 0 or a negative number addresses process groups and not one process, so such a
    // pid counts as ended.
    if (pid <= 0) return true;
    // Signal 0 only tests for existence. A failure other than ESRCH, such as EPERM for another
    // user's process, means that the process is there.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process that has exited but was not yet reaped still answers kill().
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // Where the system has no /proc, the process counts as still running.
    if (!std::getline(stat, text)) return false;
    // The command name stands in parentheses and may hold some itself, so the search is for the
    // last one: in "12 (a) b) Z 1" the state is two characters after it. Z marks a process that
    // has exited and waits to be reaped.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Compares as doubles, so 1512 and 1512.0 are equal. Malformed bounds match nothing and are no
// error, because check_world asks of a window only that it is an object.
bool same_bounds(const json &a, const json &b) {
    if (!a.is_array() || !b.is_array() || a.size() != 4 || b.size() != 4) return false;
    for (size_t index = 0; index < 4; ++index) {
        if (!a[index].is_number() || !b[index].is_number()) return false;
        if (a[index].get<double>() != b[index].get<double>()) return false;
    }
    return true;
}

// A change that shows for a display sets the power state of its backlight services:
// full when the panel is online, has a level above 0 and is not held dark.
void update_backlight_power(json &world, const json &display) {
    const json &brightness = display["brightness"];
    // "online" must be exactly 1. A brightness of null or "nan" is not a number and leaves the
    // service without power.
    const bool lit = raw_answer(display, "online") == 1 && brightness.is_number() &&
                     brightness.get<double>() > 0 && !display["dark_until_mode_reapplied"].get<bool>();
    for (json &service : world["backlight_services"]) {
        if (!service.contains("properties") || !service["properties"].is_object()) continue;
        json &properties = service["properties"];
        const json vendor = properties.value("DisplayVendorID", json());
        const json product = properties.value("DisplayProductID", json());
        if (!vendor.is_number_integer() || !product.is_number_integer()) continue;
        // A service belongs to a display by vendor and model alone. When two displays share both,
        // the one that changed last decides the power state.
        if (vendor.get<int64_t>() != display["vendor"].get<int64_t>() ||
            product.get<int64_t>() != display["model"].get<int64_t>()) {
            continue;
        }
        if (!properties.contains("IOPowerManagement") || !properties["IOPowerManagement"].is_object()) {
            continue;
        }
        json &power = properties["IOPowerManagement"];
        // With the default service this is 4 when lit and 0 when dark; without a "MaxPowerState"
        // it is 0 in both cases.
        power["CurrentPowerState"] = lit ? power.value("MaxPowerState", json(0)) : json(0);
    }
}

// Keeps the display's own "listed" and the optional world-wide "display_list" in step, because
// display_list() reads the second when it exists and the first otherwise.
void set_listed(json &world, json &display, bool listed) {
    const uint32_t id = display["id"].get<uint32_t>();
    display["listed"] = listed;
    if (!world.contains("display_list")) return;
    json &list = world["display_list"];
    if (listed) {
        for (const json &entry : list) {
            if (entry == id) return;
        }
        // A display that comes back goes to the end: from [1, 2], removing 1 and listing it again
        // gives [2, 1]. The search above prevents a second entry.
        list.push_back(id);
    } else {
        json kept = json::array();
        for (const json &entry : list) {
            if (entry != id) kept.push_back(entry);
        }
        list = kept;
    }
}

std::string read_file(int descriptor) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// write() may take only part of the text, so `done` advances by what was taken. A call interrupted
// by a signal is tried again; a result of 0 counts as a failure, as it would otherwise repeat
// without end.
void write_all(int descriptor, const std::string &text, const std::string &path) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) unusable_world("cannot write " + path + ": " + std::strerror(errno));
        done += static_cast<size_t>(wrote);
    }
}

}  // namespace

// Makes each directory above the last slash: "/a" and "/a/b" for "/a/b/world.json". The results
// are ignored because the directories usually exist; a real failure shows when the file itself is
// opened.
void make_parent_directories(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

json default_world() { return defaults(); }

// Adds missing keys and leaves present ones alone, even of the wrong type, for check_world to
// judge. An empty object becomes the default world, while a file that gives its own "displays"
// keeps just those.
void complete_world(json &world) {
    if (!world.is_object()) return;
    for (const auto &[key, value] : defaults().items()) {
        if (!world.contains(key)) world[key] = value;
    }
    if (!world["displays"].is_array()) return;
    for (json &display : world["displays"]) {
        // A display without an "id" is left as it is, and check_display then refuses it.
        if (!display.is_object() || !display.contains("id")) continue;
        // The fill comes from the plain display and not from the default panel, so a file's
        // display with ID 1 gets "builtin" 0 unless it says otherwise. The ID 0 is not copied, as
        // the display has its own.
        const json filled = default_display(0);
        for (const auto &[key, value] : filled.items()) {
            if (!display.contains(key)) display[key] = value;
        }
    }
    // Filled key by key, so a file that gives only an "enable" delay keeps it and still gets the
    // default "disable" and "desktop_clear".
    if (world["delays_us"].is_object()) {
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

// Call complete_world first: the keys are read here from a const document, where looking up a
// missing one is undefined. "display_list" and a service's "properties" are optional and are
// tested for presence instead.
void check_world(const json &world) {
    require(world.is_object(), "the world", "must be a JSON object");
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
    check_library(world["libraries"]["skylight"], "/libraries/skylight");
    check_library(world["libraries"]["display_services"], "/libraries/display_services");
    require(world["delays_us"].is_object(), "/delays_us", "must be an object");
    for (const auto &[key, value] : world["delays_us"].items()) {
        require(fits(value, 0, INT64_MAX), "/delays_us/" + key, "must be a non-negative integer");
    }
    check_array(world, "faults", check_fault);
    check_array(world, "events", check_event);
    check_array(world, "app_configurations", [](const json &configuration, const std::string &at) {
        require(configuration.is_object() && is_integer(configuration["pid"]), at,
                "must be an application-only configuration");
    });
}

// Gives the first display with the ID, or null. The pointer leads into the world's array, so
// adding or removing displays makes it invalid.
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

// A boolean becomes 1 or 0 and an integer passes unchanged, so a world can make a flag answer
// something odd such as 2.
int64_t raw_answer(const json &display, const char *key) {
    const json &value = display[key];
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return value.get<int64_t>();
}

bool never_shows(const json &display, const char *change) {
    for (const json &entry : display["never"]) {
        if (entry == change) return true;
    }
    return false;
}

// An explicit "display_list" wins over the displays' "listed" flags. It is returned as written, so
// it may name IDs that have no display, or repeat one.
std::vector<uint32_t> display_list(const json &world) {
    std::vector<uint32_t> list;
    if (world.contains("display_list")) {
        for (const json &id : world["display_list"]) list.push_back(id.get<uint32_t>());
        return list;
    }
    for (const json &display : world["displays"]) {
        if (display["listed"].get<bool>()) list.push_back(display["id"].get<uint32_t>());
    }
    return list;
}

// Does not look at the display's "never", as show_mirror does; a caller that is to honour it asks
// never_shows first. An unknown ID changes nothing.
void show_enable(json &world, uint32_t id) {
    json *display = find_display(world, id);
    if (display == nullptr) return;
    (*display)["online"] = 1;
    (*display)["active"] = 1;
    (*display)["asleep"] = 0;
    // Only a display that leaves the list when disabled is put back; the "listed" of others stays
    // as the world has it.
    if ((*display)["unlisted_when_disabled"].get<bool>()) set_listed(world, *display, true);
    // Comes last because it reads the "online" set above. A display with
    // "dark_until_mode_reapplied" stays without power here until show_mode_reapplied clears that
    // flag.
    update_backlight_power(world, *display);
}

// Clears the mirror fields of this display alone. The other display of the set and the entry in
// "app_configurations" stay until the configuration is undone.
void show_disable(json &world, uint32_t id) {
    json *display = find_display(world, id);
    if (display == nullptr) return;
    (*display)["online"] = 0;
    (*display)["active"] = 0;
    (*display)["asleep"] = 0;
    (*display)["in_mirror_set"] = 0;
    (*display)["mirrors"] = 0;
    if ((*display)["unlisted_when_disabled"].get<bool>()) set_listed(world, *display, false);
    update_backlight_power(world, *display);
}

void show_mode_reapplied(json &world, uint32_t id) {
    json *display = find_display(world, id);
    if (display == nullptr) return;
    (*display)["dark_until_mode_reapplied"] = false;
    update_backlight_power(world, *display);
}

// The level is stored without a range check. At 0, below it or at NaN, the matching backlight
// services lose their power.
void show_brightness(json &world, uint32_t id, double level) {
    json *display = find_display(world, id);
    if (display == nullptr) return;
    (*display)["brightness"] = level;
    update_backlight_power(world, *display);
}

// `panel` becomes the mirror and `external` its master. All refusals come before the first edit,
// so false means that the world is unchanged.
bool show_mirror(json &world, uint32_t panel, uint32_t external, int owner_pid) {
    json *mirror = find_display(world, panel);
    json *master = find_display(world, external);
    if (mirror == nullptr || master == nullptr || never_shows(*mirror, "mirror")) return false;
    (*mirror)["mirrors"] = external;
    (*mirror)["in_mirror_set"] = 1;
    (*master)["in_mirror_set"] = 1;
    // Records the owner so that the mirroring can be undone for that process, or once it is found
    // to have ended. The window list starts empty and show_desktop_clear fills it.
    world["app_configurations"].push_back(
        {{"pid", owner_pid}, {"mirror", {panel, external}}, {"hidden_windows", json::array()}});
    return true;
}

// Works only after show_mirror has recorded a configuration for the same process and panel;
// otherwise nothing is hidden, as there would be nowhere to note what to bring back.
void show_desktop_clear(json &world, uint32_t panel, int owner_pid) {
    const json *display = find_display(world, panel);
    if (display == nullptr || never_shows(*display, "desktop_clear")) return;
    json *configuration = nullptr;
    for (json &candidate : world["app_configurations"]) {
        // There is no break, so the newest of several matching configurations is used.
        if (candidate["pid"] == owner_pid && candidate["mirror"][0] == panel) configuration = &candidate;
    }
    if (configuration == nullptr) return;
    json &windows = world["windows"];
    for (size_t index = 0; index < windows.size(); ++index) {
        json &window = windows[index];
        // Windows already off screen are passed over and not recorded, so undoing the
        // configuration does not bring up windows that it did not hide.
        if (window.value("owner", json()) != "Dock" || window.value("onscreen", json()) != true) continue;
        if (!same_bounds(window.value("bounds", json()), (*display)["bounds"])) continue;
        window["onscreen"] = false;
        (*configuration)["hidden_windows"].push_back(index);
    }
}

namespace {

// Reverses show_mirror and show_desktop_clear. The mirror fields are set to 0 and not to earlier
// values, and displays no longer in the world are skipped.
void undo_configuration(json &world, const json &configuration) {
    const json &mirror = configuration.value("mirror", json());
    if (mirror.is_array() && mirror.size() == 2) {
        if (json *panel = find_display(world, mirror[0].get<uint32_t>())) {
            (*panel)["mirrors"] = 0;
            (*panel)["in_mirror_set"] = 0;
        }
        if (json *external = find_display(world, mirror[1].get<uint32_t>())) {
            (*external)["in_mirror_set"] = 0;
        }
    }
    json &windows = world["windows"];
    for (const json &index : configuration.value("hidden_windows", json::array())) {
        const size_t at = index.get<size_t>();
        // The recorded indexes are positions in "windows", and an event may have replaced that
        // array since, so each one is tested before use.
        if (at < windows.size() && windows[at].is_object()) windows[at]["onscreen"] = true;
    }
}

// `ended` decides by pid which entries go. Undoing edits displays and windows but not
// "app_configurations", so the loop may walk that array; the shortened one replaces it afterwards.
// The result tells load_world whether the file needs writing.
template <typename Ended>
bool undo_configurations_where(json &world, Ended ended) {
    json kept = json::array();
    bool dropped = false;
    for (const json &configuration : world["app_configurations"]) {
        if (ended(configuration["pid"].get<int>())) {
            undo_configuration(world, configuration);
            dropped = true;
        } else {
            kept.push_back(configuration);
        }
    }
    world["app_configurations"] = kept;
    return dropped;
}

}  // namespace

void undo_configurations_of(json &world, int owner_pid) {
    undo_configurations_where(world, [owner_pid](int pid) { return pid == owner_pid; });
}

bool drop_orphaned_configurations(json &world) {
    return undo_configurations_where(world, [](int pid) {
        return pid != getpid() && process_has_ended(pid);
    });
}

// Applies events due at or before `until_us`, one at a time. With times 50, 20, 20 and a limit of
// 40, the second applies, then the third, and the first stays. The array is scanned afresh each
// round, so an event that edits "/events" affects the rounds after it.
bool apply_due_events(json &world, int64_t until_us) {
    json &events = world["events"];
    bool applied_any = false;
    for (;;) {
        // The earliest due event first; among equals, the first in the array.
        size_t next = events.size();
        for (size_t index = 0; index < events.size(); ++index) {
            const int64_t at = events[index]["at_us"].get<int64_t>();
            if (at > until_us) continue;
            if (next == events.size() || at < events[next]["at_us"].get<int64_t>()) next = index;
        }
        if (next == events.size()) break;
        // Copied because the erase destroys the original, and erased before it applies, because
        // its pointer may lead into the events array and shift the positions there.
        const json event = events[next];
        events.erase(next);
        try {
            // Missing object members on the path are created. An exception comes when the path
            // cannot be followed, for instance through a number.
            world[json::json_pointer(event["set"].get<std::string>())] = event["value"];
        } catch (const json::exception &error) {
            unusable_world("the event setting " + event["set"].get<std::string>() +
                           " cannot apply: " + error.what());
        }
        applied_any = true;
    }
    // An event may replace a whole display or put in a value of the wrong type, so the world is
    // completed and checked again, once, after the last event.
    if (applied_any) {
        complete_world(world);
        check_world(world);
    }
    return applied_any;
}

int64_t clock_of(const json &world) { return world["clock_us"].get<int64_t>(); }

// A change without an entry has no delay: by default "enable" takes 300000 microseconds, while
// "mirror" gives 0.
int64_t delay_of(const json &world, const char *change) {
    return world["delays_us"].value(change, json(0)).get<int64_t>();
}

// The first usable setting wins. LIDGATE_SIM_WORLD is taken as it stands, even if relative; the
// two directories count only when absolute. The last resort carries the user ID, so that users do
// not share a path.
std::string world_path_from_environment() {
    if (const char *path = std::getenv("LIDGATE_SIM_WORLD"); path != nullptr && *path != '\0') {
        return path;
    }
    if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return std::string(state) + "/lidgate-sim/world.json";
    }
    if (const char *home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.local/state/lidgate-sim/world.json";
    }
    return "/tmp/lidgate-sim-" + std::to_string(getuid()) + "/world.json";
}

// Keeps the file off descriptors 0 to 2. If the tool was started with stderr closed, open() could
// return 2, and messages to stderr would then land in the world file. Close-on-exec is set on both
// descriptors, so programs the process starts do not inherit them.
int open_high(const std::string &path, int flags, int mode) {
    const int descriptor = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (descriptor < 0 || descriptor > 2) return descriptor;
    const int high = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    close(descriptor);
    return high;
}

// Locks a file beside the world and not the world itself: store_world replaces the world by a
// rename, so a lock on the old file would not hold back a process that opens the new one. The
// constructor waits until the lock is free.
WorldLock::WorldLock(const std::string &world_path) {
    make_parent_directories(world_path);
    const std::string lock_path = world_path + ".lock";
    descriptor_ = open_high(lock_path, O_RDWR | O_CREAT);
    if (descriptor_ < 0) unusable_world("cannot open " + lock_path + ": " + std::strerror(errno));
    while (flock(descriptor_, LOCK_EX) != 0) {
        if (errno != EINTR) unusable_world("cannot lock " + lock_path + ": " + std::strerror(errno));
    }
}

// Closing releases the lock, since flock() ties it to the open file. A child forked meanwhile
// shares it until its own copy closes, at exec at the latest.
WorldLock::~WorldLock() { close(descriptor_); }

// May write as well as read, so processes that share the file need a WorldLock held around the
// call.
json load_world(const std::string &path) {
    const int descriptor = open_high(path, O_RDONLY);
    if (descriptor < 0) {
        // Only a missing file leads to the default world, which is stored at once so that other
        // processes find the same one. Any other failure ends the process.
        if (errno != ENOENT) unusable_world("cannot read " + path + ": " + std::strerror(errno));
        json world = default_world();
        store_world(path, world);
        return world;
    }
    const std::string text = read_file(descriptor);
    close(descriptor);
    // With exceptions turned off, bad text gives a discarded value, which has to be tested before
    // any other use.
    json world = json::parse(text, nullptr, false);
    if (world.is_discarded()) unusable_world(path + " is not valid JSON");
    require(world.is_object(), path, "must hold a JSON object");
    complete_world(world);
    check_world(world);
    // Orphans are undone before events apply, so an event that is due has the last word on a field
    // both touch. Each result has its own variable because both steps must run; joined in one
    // condition, the first could skip the second.
    const bool dropped = drop_orphaned_configurations(world);
    const bool applied = apply_due_events(world, clock_of(world));
    if (dropped || applied) store_world(path, world);
    return world;
}

// Writes a complete file aside and renames it over the old one, so a reader finds either the old
// world or the new one, not a part. The file lies in the same directory because rename() cannot
// cross file systems, and the pid in its name keeps processes from writing to the same one.
void store_world(const std::string &path, const json &world) {
    make_parent_directories(path);
    const std::string aside = path + ".tmp." + std::to_string(getpid());
    const int descriptor = open_high(aside, O_WRONLY | O_CREAT | O_TRUNC);
    if (descriptor < 0) unusable_world("cannot write " + aside + ": " + std::strerror(errno));
    write_all(descriptor, world.dump(2) + "\n", aside);
    close(descriptor);
    if (rename(aside.c_str(), path.c_str()) != 0) {
        unusable_world("cannot replace " + path + ": " + std::strerror(errno));
    }
}

}  // namespace sim
