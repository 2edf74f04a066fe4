// lidgate-sim: shows, resets and edits the simulated login session that the sim
// build of lidgate runs against. Every edit is made under the world's lock and
// replaces the file atomically, so it is safe while lidgate runs.
//
// Each failure is one line on standard error that names the actual problem: a
// mistake on the command line, a file that cannot be read or written, or a world
// that cannot be used. Keys the simulator does not know are only warned about,
// since a world file may carry them.
#include "../src/world_effects.h"
#include "../src/world_file.h"
#include "../src/world_schema.h"
#include "world_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using sim::json;

constexpr const char *kUsage =
    "Usage: lidgate-sim show | reset | set POINTER VALUE | load FILE\n"
    "                 | add DISPLAY | remove ID | display ID KEY VALUE | keys | --help\n"
    "The world file is $LIDGATE_SIM_WORLD, or the per-user default path.";

constexpr const char *kHelp =
    "  show                    print the world as the next run sees it (defaults filled in)\n"
    "  reset                   write the default world: panel 1, monitor 2 (DEL 16620 #7)\n"
    "  set POINTER VALUE       set one value by JSON pointer: set /displays/0/brightness 0.8\n"
    "                          (/displays/0 is the first display in the array, not display 0)\n"
    "  load FILE               replace the world with the one in FILE\n"
    "  add DISPLAY             add a display, given as JSON: add '{\"id\": 3, \"vendor\": 1552}'\n"
    "  remove ID               remove the display with this ID: remove 2 (unplugged for good)\n"
    "  display ID KEY VALUE    set a key of the display with this ID: display 2 online 0\n"
    "  keys                    list every key of the world, its default and what it does\n"
    "VALUE is JSON (0.8, true, \"text\", [1, 2]); anything else is taken as a string.\n"
    "Edits are made under the world's lock, so they are safe while lidgate runs.";

int usage() {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
}

// A mistake in what was asked, as opposed to a world that cannot be used.
[[noreturn]] void refuse(const std::string &what) {
    std::fprintf(stderr, "lidgate-sim: %s\n", what.c_str());
    std::exit(2);
}

void warn_about(const std::vector<sim::UnknownKey> &keys) {
    for (const sim::UnknownKey &key : keys) {
        std::string line = "lidgate-sim: warning: " + key.pointer + " is not a key the simulator knows; nothing reads it";
        if (!key.close_to.empty()) line += " (did you mean " + key.close_to + "?)";
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// The keys `after` has that `before` did not.
std::vector<sim::UnknownKey> new_unknown_keys(const json &before, const json &after) {
    const std::vector<sim::UnknownKey> known_before = sim::unknown_keys(before);
    std::vector<sim::UnknownKey> added;
    for (const sim::UnknownKey &key : sim::unknown_keys(after)) {
        bool seen = false;
        for (const sim::UnknownKey &old : known_before) seen = seen || old.pointer == key.pointer;
        if (!seen) added.push_back(key);
    }
    return added;
}

// A value that is not JSON is taken as a string, so `set /windows/0/owner Finder` works.
json parse_value(const char *text) {
    json value = json::parse(text, nullptr, false);
    return value.is_discarded() ? json(text) : value;
}

std::string kind_of(const json &value) {
    if (value.is_object()) return "an object";
    if (value.is_array()) return "an array";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "a boolean";
    if (value.is_null()) return "null";
    return "a number";
}

// Why `world[target]` cannot be set: only a value inside what the world already
// holds can, and an array grows by one entry at a time (at its end, or at "-").
std::optional<std::string> why_not_settable(const json &world, const json::json_pointer &target) {
    if (target.empty()) return std::nullopt;
    const json::json_pointer parent = target.parent_pointer();
    if (!world.contains(parent)) {
        // Name the first place on the way that is missing.
        json::json_pointer missing = parent;
        while (!missing.parent_pointer().empty() && !world.contains(missing.parent_pointer())) {
            missing = missing.parent_pointer();
        }
        return "the world has no " + missing.to_string();
    }
    const json &container = world[parent];
    const std::string last = target.back();
    if (container.is_object()) return std::nullopt;
    if (!container.is_array()) {
        return (parent.empty() ? std::string("the world") : parent.to_string()) + " is " + kind_of(container) +
               ", which holds no " + last;
    }
    if (last == "-") return std::nullopt;
    const bool is_index = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos &&
                          (last == "0" || last[0] != '0');
    if (!is_index) return parent.to_string() + " is an array: " + last + " is not an index of it";
    if (last.size() > 9 || std::stoul(last) > container.size()) {
        return parent.to_string() + " holds " + std::to_string(container.size()) + " entries; the next is " +
               parent.to_string() + "/" + std::to_string(container.size());
    }
    return std::nullopt;
}

void require_writable(const std::string &path, const std::string &action) {
    if (const std::optional<std::string> why = sim::why_not_writable(path)) refuse("cannot " + action + ": " + *why);
}

// The file named on the command line; its problems are the caller's.
std::string read_named_file(const char *file) {
    const int descriptor = sim::open_high(file, O_RDONLY);
    if (descriptor < 0) refuse(std::string("cannot read ") + file + ": " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) refuse(std::string("cannot read ") + file + ": " + std::strerror(errno));
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(descriptor);
    return text;
}

int show(const std::string &path) {
    json world;
    {
        const sim::WorldLock lock(path);
        world = sim::load_world(path);
    }
    warn_about(sim::unknown_keys(world));
    if (!world.contains("display_list")) {
        world["display_list"] = sim::display_list(world);
    }
    std::printf("%s\n", world.dump(2).c_str());
    return 0;
}

int reset(const std::string &path) {
    const sim::WorldLock lock(path);
    require_writable(path, "reset the world");
    sim::store_world(path, sim::default_world());
    return 0;
}

// Makes one edit of the world under its lock: `edit` changes the world (or refuses),
// and the result is stored only when the simulator can use it.
void edit_world(const std::string &path, const std::string &what, const std::function<void(json &)> &edit) {
    const sim::WorldLock lock(path);
    const json before = sim::load_world(path);
    json world = before;
    edit(world);
    sim::complete_world(world);
    if (const std::optional<std::string> problem = sim::first_problem(world)) {
        refuse("cannot " + what + ": " + *problem + "; the world is left as it was");
    }
    require_writable(path, what);
    sim::store_world(path, world);
    warn_about(new_unknown_keys(before, world));
}

json::json_pointer pointer_of(const char *pointer) {
    try {
        return json::json_pointer(pointer);
    } catch (const json::exception &) {
        refuse(std::string("'") + pointer + "' is not a JSON pointer: it starts with / (such as /displays/0/brightness)");
    }
}

void set_value(json &world, const json::json_pointer &target, const char *text, const std::string &what) {
    // The derived display list is there to be set too, as `show` lists it: an edit of
    // it writes it down first, and from then on it is the world's own.
    if (!target.empty() && target.to_string().rfind("/display_list", 0) == 0 && !world.contains("display_list")) {
        world["display_list"] = sim::display_list(world);
    }
    if (const std::optional<std::string> why = why_not_settable(world, target)) refuse("cannot " + what + ": " + *why);
    // As an event would set it: closing the lid, or unplugging the monitor behind a
    // closed one, has the system's effects at once.
    sim::apply_set_event(world, json{{"set", target.to_string()}, {"value", parse_value(text)}}, sim::clock_of(world));
}

int set(const std::string &path, const char *pointer, const char *text) {
    const json::json_pointer target = pointer_of(pointer);
    const std::string what = std::string("set ") + pointer;
    edit_world(path, what, [&](json &world) { set_value(world, target, text, what); });
    return 0;
}

// A display ID as lidgate and `show` write it: a decimal number of 32 bits.
uint32_t display_id_of(const char *text) {
    const std::string digits = text;
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(digits) > UINT32_MAX) {
        refuse(std::string("'") + text + "' is not a display ID: a number, as `lidgate-sim show` lists them");
    }
    return static_cast<uint32_t>(std::stoull(digits));
}

// The place of display `id` in the world's array of displays, or a refusal that says
// which IDs there are.
size_t index_of_display(const json &world, uint32_t id, const std::string &what) {
    const json &displays = world["displays"];
    std::string ids;
    for (size_t index = 0; index < displays.size(); ++index) {
        if (displays[index]["id"] == id) return index;
        ids += (ids.empty() ? "" : ", ") + displays[index]["id"].dump();
    }
    refuse("cannot " + what + ": the world has no display " + std::to_string(id) +
           (ids.empty() ? " (it has no display)" : " (its displays: " + ids + ")"));
}

int add(const std::string &path, const char *text) {
    const json display = json::parse(text, nullptr, false);
    if (display.is_discarded() || !display.is_object()) {
        refuse(std::string("cannot add '") + text + "': a display is a JSON object, such as '{\"id\": 3}'");
    }
    if (!display.contains("id")) refuse(std::string("cannot add ") + text + ": a display needs an \"id\"");
    const std::string what = "add display " + display["id"].dump();
    edit_world(path, what, [&](json &world) {
        // An ID that is no display ID at all is named by the world's own check below.
        const json &id = display["id"];
        if (id.is_number_unsigned() && id.get<uint64_t>() <= UINT32_MAX &&
            sim::find_display(std::as_const(world), id.get<uint32_t>()) != nullptr) {
            refuse("cannot " + what + ": the world has a display " + id.dump() + " already");
        }
        world["displays"].push_back(display);
        // A listed display joins a list the world holds as its own, as it would be derived.
        if (world.contains("display_list") && display.value("listed", json(true)) == json(true)) {
            world["display_list"].push_back(display["id"]);
        }
    });
    return 0;
}

int remove(const std::string &path, const char *id_text) {
    const uint32_t id = display_id_of(id_text);
    const std::string what = "remove display " + std::to_string(id);
    edit_world(path, what, [&](json &world) {
        const size_t index = index_of_display(world, id, what);
        world["displays"].erase(index);
        if (world.contains("display_list")) {
            json kept = json::array();
            for (const json &listed : world["display_list"]) {
                if (listed != id) kept.push_back(listed);
            }
            world["display_list"] = kept;
        }
    });
    return 0;
}

int display(const std::string &path, const char *id_text, const char *key, const char *text) {
    const uint32_t id = display_id_of(id_text);
    const std::string what = "set display " + std::to_string(id) + " " + key;
    if (*key == '\0' || std::strchr(key, '/') != nullptr) {
        refuse("cannot " + what + ": '" + key + "' is not a key of a display (lidgate-sim keys lists them)");
    }
    edit_world(path, what, [&](json &world) {
        const size_t index = index_of_display(world, id, what);
        const json::json_pointer target = json::json_pointer("/displays/" + std::to_string(index)) / key;
        set_value(world, target, text, what);
    });
    return 0;
}

int keys() {
    std::printf("%s", sim::world_keys_table().c_str());
    return 0;
}

int load(const std::string &path, const char *file) {
    json world = json::parse(read_named_file(file), nullptr, false);
    if (world.is_discarded()) refuse(std::string(file) + " is not valid JSON");
    if (!world.is_object()) refuse(std::string(file) + " does not hold a JSON object");
    sim::complete_world(world);
    if (const std::optional<std::string> problem = sim::first_problem(world)) {
        refuse(std::string(file) + " cannot be a world: " + *problem);
    }
    const sim::WorldLock lock(path);
    require_writable(path, std::string("load ") + file);
    sim::store_world(path, world);
    warn_about(sim::unknown_keys(world));
    return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
    const std::string path = sim::world_path_from_environment();
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "show" && argc == 2) return show(path);
    if (command == "reset" && argc == 2) return reset(path);
    if (command == "set" && argc == 4) return set(path, argv[2], argv[3]);
    if (command == "load" && argc == 3) return load(path, argv[2]);
    if (command == "add" && argc == 3) return add(path, argv[2]);
    if (command == "remove" && argc == 3) return remove(path, argv[2]);
    if (command == "display" && argc == 5) return display(path, argv[2], argv[3], argv[4]);
    if (command == "keys" && argc == 2) return keys();
    if ((command == "--help" || command == "-h") && argc == 2) {
        std::printf("%s\n%s\n", kUsage, kHelp);
        return 0;
    }
    return usage();
}
