// The simulated login session as a JSON document: its defaults and checks, the
// file it lives in, and what the tool's actions do to it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using json = nlohmann::json;

// The world cannot be used (status 2) / the tool misused the platform (status 3).
[[noreturn]] void unusable_world(const std::string &why);
[[noreturn]] void misuse(const std::string &what);

json default_world();

// Fills every missing key with its default, so that each reader sees the same world.
void complete_world(json &world);

// Ends the process with status 2, naming the first value of a wrong kind.
void check_world(const json &world);

json *find_display(json &world, uint32_t id);
const json *find_display(const json &world, uint32_t id);

// The raw answer of a yes/no query: true and false read as 1 and 0.
int64_t raw_answer(const json &display, const char *key);

bool never_shows(const json &display, const char *change);

// What SLSGetDisplayList reports: the explicit list, or the listed displays.
std::vector<uint32_t> display_list(const json &world);

// The changes of the tool, at the moment they show.
void show_enable(json &world, uint32_t id);
void show_disable(json &world, uint32_t id);
void show_mode_reapplied(json &world, uint32_t id);
void show_brightness(json &world, uint32_t id, double level);
bool show_mirror(json &world, uint32_t panel, uint32_t external, int owner_pid);
void show_desktop_clear(json &world, uint32_t panel, int owner_pid);

// Undoes the application-only configurations of `owner_pid`.
void undo_configurations_of(json &world, int owner_pid);
// Undoes those whose owner process has ended; true when any was dropped.
bool drop_orphaned_configurations(json &world);

// Applies, in order, the events whose time the clock has reached; true when any did.
bool apply_due_events(json &world, int64_t until_us);

int64_t clock_of(const json &world);
int64_t delay_of(const json &world, const char *change);

// The world file, shared by every process of the session.
std::string world_path_from_environment();

class WorldLock {
public:
    explicit WorldLock(const std::string &world_path);
    ~WorldLock();
    WorldLock(const WorldLock &) = delete;
    WorldLock &operator=(const WorldLock &) = delete;

private:
    int descriptor_;
};

// Reads and checks the file, creating it with the default world when it is missing;
// orphaned application-only configurations and due events are applied and written
// back. Call with the lock held.
json load_world(const std::string &path);

// Replaces the file atomically: written aside, then renamed over it.
void store_world(const std::string &path, const json &world);

// Creates the directories a file needs.
void make_parent_directories(const std::string &path);

// Opens a file on a descriptor above 2, so that the simulator never takes a
// standard stream's place when the tool runs with one of them closed.
int open_high(const std::string &path, int flags, int mode = 0644);

}  // namespace sim
