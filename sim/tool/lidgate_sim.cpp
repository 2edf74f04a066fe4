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

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using sim::json;

constexpr const char *kUsage =
    "Usage: lidgate-sim show | reset | set POINTER VALUE | load FILE\n"
    "The world file is $LIDGATE_SIM_WORLD, or the per-user default path.";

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

int set(const std::string &path, const char *pointer, const char *text) {
    json::json_pointer target;
    try {
        target = json::json_pointer(pointer);
    } catch (const json::exception &) {
        refuse(std::string("'") + pointer + "' is not a JSON pointer: it starts with / (such as /displays/0/brightness)");
    }
    const std::string what = std::string("set ") + pointer;
    const sim::WorldLock lock(path);
    const json before = sim::load_world(path);
    if (const std::optional<std::string> why = why_not_settable(before, target)) refuse("cannot " + what + ": " + *why);
    json world = before;
    // As an event would set it: closing the lid, or unplugging the monitor behind a
    // closed one, has the system's effects at once.
    sim::apply_set_event(world, json{{"set", pointer}, {"value", parse_value(text)}}, sim::clock_of(world));
    sim::complete_world(world);
    if (const std::optional<std::string> problem = sim::first_problem(world)) {
        refuse("cannot " + what + ": " + *problem + "; the world is left as it was");
    }
    require_writable(path, what);
    sim::store_world(path, world);
    warn_about(new_unknown_keys(before, world));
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
    return usage();
}
