/*
 * Loads, locks and replaces one JSON file on disk, and keeps one process's view of it in step with
 * the others. A load parses the text, fills in defaults, checks the result, then undoes
 * configurations of ended owners and applies due events, storing the world again if either did
 * something. SharedWorld wraps load and store in a WorldLock and remembers two copies, the
 * completed world and the file's own content, to tell whether a write is needed. load_world and
 * store_world take no lock themselves, so a caller must hold one across both.
 */
#include "world_file.h"

#include "fatal.h"
#include "world_effects.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace sim {

namespace {

bool process_has_ended(int pid) {
    // Zero and negative numbers must not reach kill(), where they address process groups instead
    // of one process.
    if (pid <= 0) return true;
    // Only ESRCH proves the process gone; EPERM means that it runs under another user.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process that has exited but was not yet reaped still answers kill().
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state letter follows the command name, which is in parentheses and may itself hold
    // spaces or parentheses. Searching from the end finds the right one: in "812 (a) b) Z 1" the
    // last ')' is followed by a space and then 'Z', a zombie.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::string read_file(int descriptor, const std::string &path) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) unusable_world("cannot read " + path + ": " + std::strerror(errno));
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

void write_all(int descriptor, const std::string &text, const std::string &path) {
    size_t done = 0;
    // write() may take only part of the text, so the loop continues from the first byte not yet
    // written.
    while (done < text.size()) {
        const ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) unusable_world("cannot write " + path + ": " + std::strerror(errno));
        done += static_cast<size_t>(wrote);
    }
}

std::string folder_of(const std::string &path) {
    // "/a/b/world.json" gives "/a/b", "/world.json" gives "/" and a bare "world.json" gives ".".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string world_path_from_environment() {
    if (const char *path = std::getenv("LIDGATE_SIM_WORLD"); path != nullptr && *path != '\0') {
        return path;
    }
    // A relative XDG_STATE_HOME or HOME is passed over, since the path would then depend on the
    // folder each process runs in and processes would not share one world.
    if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return std::string(state) + "/lidgate-sim/world.json";
    }
    if (const char *home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.local/state/lidgate-sim/world.json";
    }
    return "/tmp/lidgate-sim-" + std::to_string(getuid()) + "/world.json";
}

void make_parent_directories(const std::string &path) {
    // For "/a/b/world.json" this makes "/a", then "/a/b"; the last component is left to the
    // caller. Results of mkdir are ignored because the folders usually exist, and a real failure
    // shows when the file is opened.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

int open_high(const std::string &path, int flags, int mode) {
    const int descriptor = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (descriptor < 0 || descriptor > 2) return descriptor;
    // Duplicates onto the lowest free descriptor from 3 up, then gives the low one back. The
    // duplicate needs its own close-on-exec flag, which plain F_DUPFD would not set.
    const int high = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    close(descriptor);
    return high;
}

WorldLock::WorldLock(const std::string &world_path) {
    make_parent_directories(world_path);
    // The lock lives in a file of its own because each store renames a new file over the world: a
    // lock on the world itself would stay with the replaced inode and exclude nobody who opens the
    // new one.
    const std::string lock_path = world_path + ".lock";
    descriptor_ = open_high(lock_path, O_RDWR | O_CREAT);
    if (descriptor_ < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        descriptor_ = open_high(lock_path, O_RDONLY);  // a lock can be taken on a file only read
        // descriptor_ stays negative here, which the destructor takes as nothing to release.
        if (descriptor_ < 0 && errno == ENOENT) return;
    }
    if (descriptor_ < 0) unusable_world("cannot open " + lock_path + ": " + std::strerror(errno));
    while (flock(descriptor_, LOCK_EX) != 0) {
        if (errno != EINTR) unusable_world("cannot lock " + lock_path + ": " + std::strerror(errno));
    }
}

WorldLock::~WorldLock() {
    // Closing the descriptor releases the flock.
    if (descriptor_ >= 0) close(descriptor_);
}

json load_world(const std::string &path, json *as_in_file) {
    const int descriptor = open_high(path, O_RDONLY);
    if (descriptor < 0) {
        if (errno != ENOENT) unusable_world("cannot read " + path + ": " + std::strerror(errno));
        json world = default_world();
        store_world(path, world);
        if (as_in_file != nullptr) *as_in_file = world;
        return world;
    }
    const std::string text = read_file(descriptor, path);
    close(descriptor);
    json world = json::parse(text, nullptr, false);
    if (world.is_discarded()) unusable_world(path + " is not valid JSON");
    if (!world.is_object()) unusable_world(path + " must hold a JSON object");
    // Taken before the defaults go in, so that a caller can see that a sparse file differs from
    // the completed world.
    if (as_in_file != nullptr) *as_in_file = world;
    // Completion has to come first, because the checks read keys without testing that they exist;
    // undoing and applying then work on a checked world.
    complete_world(world);
    check_world(world);
    const bool dropped = undo_configurations_if(world, [](int owner_pid) {
        return owner_pid != getpid() && process_has_ended(owner_pid);
    });
    const bool applied = apply_due_events(world, clock_of(world));
    if (dropped || applied) {
        store_world(path, world);
        if (as_in_file != nullptr) *as_in_file = world;
    }
    return world;
}

std::optional<std::string> why_not_writable(const std::string &path) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return path + " is a folder, not a world file";
        // Read-only by its permissions, whoever runs: not even root replaces it.
        if ((status.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0) return path + " is read-only";
    }
    const std::string folder = folder_of(path);
    // Replacing a file means creating and renaming entries in its folder, which needs both write
    // and search permission. A folder that does not exist yet is no obstacle, as store_world
    // creates it.
    if (access(folder.c_str(), F_OK) == 0 && access(folder.c_str(), W_OK | X_OK) != 0) {
        return "cannot write in " + folder + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

void store_world(const std::string &path, const json &world) {
    if (const std::optional<std::string> why = why_not_writable(path)) unusable_world(*why);
    make_parent_directories(path);
    struct stat existing {};
    const bool exists = stat(path.c_str(), &existing) == 0;
    // In the same folder, so that the rename stays within one file system and is atomic; the
    // process ID keeps two writers' files apart.
    const std::string aside = path + ".tmp." + std::to_string(getpid());
    const int descriptor = open_high(aside, O_WRONLY | O_CREAT | O_TRUNC);
    if (descriptor < 0) unusable_world("cannot write " + aside + ": " + std::strerror(errno));
    // The replacement keeps the permissions the file had.
    if (exists) fchmod(descriptor, existing.st_mode & 07777);
    write_all(descriptor, world.dump(2) + "\n", aside);
    close(descriptor);
    if (rename(aside.c_str(), path.c_str()) != 0) {
        unusable_world("cannot replace " + path + ": " + std::strerror(errno));
    }
}

json SharedWorld::open(const std::string &path) {
    path_ = path;
    const WorldLock lock(path_);
    as_read_ = load_world(path_, &in_file_);
    known_ = identity();
    return as_read_;
}

std::optional<SharedWorld::Identity> SharedWorld::identity() const {
    struct stat status {};
    // A rename brings a new inode, and size and modification time still tell files apart when an
    // inode number is reused. A missing file has no identity and so counts as replaced.
    if (stat(path_.c_str(), &status) != 0) return std::nullopt;
    return Identity{status.st_dev, status.st_ino, status.st_size,
                    int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec};
}

bool SharedWorld::replaced() const { return !known_ || identity() != known_; }

void SharedWorld::edit(json &world, const std::function<void(json &)> &edit,
                       const std::function<bool(json &)> &note) {
    const WorldLock lock(path_);
    if (replaced()) {
        // The clock is this process's to move: what others wrote cannot set it back.
        const int64_t own_clock = clock_of(world);
        world = load_world(path_, &in_file_);
        // Copied before the clock is raised, so a clock ahead of the file counts as a change
        // below. With 500000 here and 300000 in the file, the world goes on at 500000.
        as_read_ = world;
        world["clock_us"] = std::max(clock_of(world), own_clock);
        known_ = identity();
    }
    edit(world);
    // Measured before `note` runs, so that a note alone is never taken for a change that must be
    // written.
    const bool changed = world != as_read_;
    if (!changed && why_not_writable(path_)) return;
    const bool noted = note(world);
    // Comparing with in_file_ too means that a world whose file lacks some defaults is still
    // written, now with them filled in.
    if (!changed && !noted && world == in_file_) return;
    store_world(path_, world);
    as_read_ = world;
    in_file_ = world;
    known_ = identity();
}

}  // namespace sim
