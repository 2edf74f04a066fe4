// lidgate-sim: shows, resets and edits the simulated login session that the sim
// build of lidgate runs against. Every edit is made under the world's lock and
// replaces the file atomically, so it is safe while lidgate runs.
#include "../src/world.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char *kUsage =
    "Usage: lidgate-sim show | reset | set POINTER VALUE | load FILE\n"
    "The world file is $LIDGATE_SIM_WORLD, or the per-user default path.";

int usage() {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
}

// A value that is not JSON is taken as a string, so `set /windows/0/owner Finder` works.
sim::json parse_value(const char *text) {
    sim::json value = sim::json::parse(text, nullptr, false);
    return value.is_discarded() ? sim::json(text) : value;
}

int show(const std::string &path) {
    sim::json world;
    {
        sim::WorldLock lock(path);
        world = sim::load_world(path);
    }
    if (!world.contains("display_list")) {
        world["display_list"] = sim::display_list(world);
    }
    std::printf("%s\n", world.dump(2).c_str());
    return 0;
}

int reset(const std::string &path) {
    sim::WorldLock lock(path);
    sim::store_world(path, sim::default_world());
    return 0;
}

int set(const std::string &path, const char *pointer, const char *text) {
    sim::json::json_pointer target;
    try {
        target = sim::json::json_pointer(pointer);
    } catch (const sim::json::exception &) {
        sim::unusable_world(std::string(pointer) + " is not a JSON pointer");
    }
    sim::WorldLock lock(path);
    sim::json world = sim::load_world(path);
    try {
        world[target] = parse_value(text);
    } catch (const sim::json::exception &error) {
        sim::unusable_world(std::string("cannot set ") + pointer + ": " + error.what());
    }
    sim::complete_world(world);
    sim::check_world(world);
    sim::store_world(path, world);
    return 0;
}

int load(const std::string &path, const char *file) {
    std::ifstream input(file);
    if (!input) sim::unusable_world(std::string("cannot read ") + file);
    std::stringstream text;
    text << input.rdbuf();
    sim::json world = sim::json::parse(text.str(), nullptr, false);
    if (world.is_discarded() || !world.is_object()) sim::unusable_world(std::string(file) + " holds no JSON object");
    sim::complete_world(world);
    sim::check_world(world);
    sim::WorldLock lock(path);
    sim::store_world(path, world);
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
