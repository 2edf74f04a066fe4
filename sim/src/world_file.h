// The world file, shared by every process of the session: the tool's runs, the
// processes they start and lidgate-sim. How they share it:
//
// - Every edit takes the file's lock, re-reads the file only if another process
//   replaced it since this one last read or wrote it, makes the edit, and writes
//   the result aside and renames it over the file. A reader never sees half a file.
// - The clock only moves forward: a process's own clock is never set back by what
//   another process wrote.
// - An application-only configuration carries its owner's process ID and dies with
//   it: whoever reads the file and finds the owner gone undoes it.
// - A pause with nothing due, while nobody else wrote, skips the file: the clock it
//   moved reaches the file with the next write.
// - A world that no edit changed need not be written, so that a read-only world (or
//   one in a folder this process may not write) serves every run that only looks.
#pragma once

#include "world_schema.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sim {

// The world file: $LIDGATE_SIM_WORLD, or the per-user default path.
std::string world_path_from_environment();

// Held while a process reads or edits the world file. A folder this process may not
// write holds a file nobody can replace by the protocol above, so there a missing
// lock file is read without one.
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
// back. `as_in_file`, when given, receives the world as the file then holds it. Call
// with the lock held.
json load_world(const std::string &path, json *as_in_file = nullptr);

// Replaces the file: written aside, then renamed over it, keeping its permissions.
// A file that may not be written is not replaced. Call with the lock held.
void store_world(const std::string &path, const json &world);

// What stands in the way of replacing the file, or none.
std::optional<std::string> why_not_writable(const std::string &path);

// One process's view of the shared file (see the top of this file).
class SharedWorld {
public:
    bool is_open() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

    // Loads the file under its lock.
    json open(const std::string &path);

    // Whether another process replaced the file since this one last read or wrote it.
    bool replaced() const;

    // Runs `edit` on the freshest world and writes the result back unless the file
    // holds it already. A file that may not be written is left alone if the edit
    // changed nothing; if it did, the process ends. `note` adds what is worth keeping
    // only when the file is written anyway, and says whether it added anything.
    void edit(json &world, const std::function<void(json &)> &edit, const std::function<bool(json &)> &note);

private:
    struct Identity {
        dev_t device;
        ino_t inode;
        off_t size;
        int64_t modified_ns;
        bool operator==(const Identity &) const = default;
    };
    std::optional<Identity> identity() const;

    std::string path_;
    std::optional<Identity> known_;
    json as_read_;  // the world as this process last read or wrote it, defaults filled in
    json in_file_;  // the same as the file holds it
};

// Creates the directories a file needs.
void make_parent_directories(const std::string &path);

// Opens a file on a descriptor above 2, so that the simulator never takes a
// standard stream's place when the tool runs with one of them closed.
int open_high(const std::string &path, int flags, int mode = 0644);

}  // namespace sim
