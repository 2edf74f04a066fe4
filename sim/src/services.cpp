// The system services of the tool's seam, served from the virtual world: the private
// libraries and their functions, virtual time, the wait for standard input, and the
// real signals and locks a process shares with others.
#include "platform/system.h"

#include "platform/change_record.h"
#include "platform/posix_services.h"

#include <CoreGraphics/CoreGraphics.h>

#include "calls.h"
#include "fatal.h"
#include "processes.h"

#include "lidgate_sim/session.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using sim::Call;
using sim::json;
using sim::Session;

namespace sim {
CGError configure_display_enabled(CGDisplayConfigRef config, CGDirectDisplayID display, bool enabled);
}

namespace {

struct Library {
    const char *path;
    const char *name;         // the last path component, as the trace shows it
    const char *world_key;    // its entry in the world's "libraries"
    const char *functions[2];
};

constexpr Library kLibraries[] = {
    {"/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight", "SkyLight", "skylight",
     {"SLSGetDisplayList", "SLSConfigureDisplayEnabled"}},
    {"/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices",
     "DisplayServices", "display_services",
     {"DisplayServicesGetBrightness", "DisplayServicesSetBrightness"}},
};

const char *last_component(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

bool exports(const json &presence, const char *function) {
    if (presence.is_boolean()) return presence.get<bool>();
    for (const json &name : presence) {
        if (name == function) return true;
    }
    return false;
}

CGError get_display_list(uint32_t capacity, CGDirectDisplayID *list, uint32_t *count) {
    const Call call("SLSGetDisplayList");
    if (count == nullptr || (capacity > 0 && list == nullptr)) {
        sim::misuse(std::string(call.name()) + " was given no place for the list or its count");
    }
    const json &world = call.session().world;
    CGError error = static_cast<CGError>(world["list_error"].get<int64_t>());
    if (call.fails()) error = static_cast<CGError>(call.failure());
    std::vector<uint32_t> written;
    if (error == kCGErrorSuccess) {
        const std::vector<uint32_t> listed = sim::display_list(world);
        written.assign(listed.begin(), listed.begin() + std::min<size_t>(listed.size(), capacity));
        std::copy(written.begin(), written.end(), list);
        *count = static_cast<uint32_t>(written.size());
    }
    call.trace({capacity}, lidgate_sim::display_list_result(error, written));
    return error;
}

int get_brightness(CGDirectDisplayID display, float *level) {
    const Call call("DisplayServicesGetBrightness");
    if (level == nullptr) sim::misuse(std::string(call.name()) + " was given no place for the level");
    const json *found = sim::find_display(call.session().world, display);
    int result = 0;
    if (call.fails()) {
        result = static_cast<int>(call.failure());
    } else if (found == nullptr || (*found)["brightness"].is_null()) {
        result = 1;
    } else {
        const json &stored = (*found)["brightness"];
        *level = stored.is_number() ? static_cast<float>(stored.get<double>()) : __builtin_nanf("");
    }
    const std::string shown = result == 0 ? "0 " + lidgate_sim::level_text(*level) : std::to_string(result);
    call.trace({display}, shown);
    return result;
}

int set_brightness(CGDirectDisplayID display, float level) {
    const Call call("DisplayServicesSetBrightness");
    Session &session = call.session();
    int result = 0;
    if (call.fails()) {
        result = static_cast<int>(call.failure());
    } else if (sim::find_display(session.world, display) == nullptr) {
        result = 1;
    } else {
        // Stored as the shortest decimal that reads back as the same float: 0.8, not
        // 0.800000011920929.
        const double stored = std::stod(lidgate_sim::level_text(level));
        session.change([&](json &world) { sim::show_brightness(world, display, stored); });
    }
    call.trace({display, level}, std::to_string(result));
    return result;
}

void *address_of(const char *function) {
    if (std::strcmp(function, "SLSGetDisplayList") == 0) return reinterpret_cast<void *>(&get_display_list);
    if (std::strcmp(function, "SLSConfigureDisplayEnabled") == 0) {
        return reinterpret_cast<void *>(&sim::configure_display_enabled);
    }
    if (std::strcmp(function, "DisplayServicesGetBrightness") == 0) return reinterpret_cast<void *>(&get_brightness);
    if (std::strcmp(function, "DisplayServicesSetBrightness") == 0) return reinterpret_cast<void *>(&set_brightness);
    return nullptr;
}

}  // namespace

void *open_library(const char *path) {
    const Call call("dlopen");
    const Library *opened = nullptr;
    if (!call.fails()) {
        for (const Library &library : kLibraries) {
            if (std::strcmp(path, library.path) != 0) continue;
            const json &presence = call.session().world["libraries"][library.world_key];
            if (!(presence.is_boolean() && !presence.get<bool>())) opened = &library;
        }
    }
    call.trace({std::string_view(last_component(path))}, opened ? "ok" : "null");
    return const_cast<Library *>(opened);
}

void *find_function(void *library, const char *name) {
    const Call call("dlsym");
    const auto *opened = static_cast<const Library *>(library);
    bool known = false;
    for (const Library &candidate : kLibraries) known = known || opened == &candidate;
    if (!known) {
        sim::misuse(std::string(call.name()) + " was given a handle dlopen never returned, looking up " + name);
    }
    void *function = nullptr;
    if (!call.fails()) {
        const json &presence = call.session().world["libraries"][opened->world_key];
        for (const char *exported : opened->functions) {
            if (std::strcmp(name, exported) == 0 && exports(presence, exported)) function = address_of(exported);
        }
    }
    call.trace({std::string_view(name)}, function ? "ok" : "null");
    return function;
}

void pause_microseconds(useconds_t microseconds) {
    const Call call("usleep");
    // Beside a command of the user's, a real process, the pause is as long in real time.
    const bool real = sim::commands_running();
    if (real) {
        call.session().flush_trace();
        const timespec length = {static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
        nanosleep(&length, nullptr);
    }
    // A signal event it reaches ends it early, as a signal ends a real usleep: -1.
    const sim::PauseEnd end = call.session().pause(microseconds, real);
    call.trace({microseconds}, end.interrupted ? "-1" : "0");
    call.session().deliver(end);
}

// The real registration, traced, so that a run shows whether the tool's handler
// was in place, and faultable, so that a failed registration can be tried.
int register_exit_handler(void (*handler)()) {
    const Call call("atexit");
    const int result = call.fails() ? static_cast<int>(call.failure()) : std::atexit(handler);
    call.trace({}, std::to_string(result));
    return result;
}

int poll_standard_input(int timeout_milliseconds) {
    const Call call("poll");
    if (call.fails()) {
        const int result = static_cast<int>(call.failure());
        call.trace({timeout_milliseconds}, std::to_string(result));
        return result;
    }
    call.session().flush_trace();  // what happened so far is visible while the tool waits
    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    int result = posix::poll_standard_input(timeout_milliseconds);
    const int64_t waited = result == 0 ? int64_t{timeout_milliseconds} * 1000 : posix::microseconds_since(started);
    // A signal event the wait reaches interrupts it, as a signal interrupts poll.
    const sim::PauseEnd end = call.session().pause(waited, true);
    if (end.interrupted) result = -1;
    call.trace({timeout_milliseconds}, std::to_string(result));
    call.session().deliver(end);
    if (end.interrupted) errno = EINTR;
    return result;
}

namespace {

// A test's hook for two processes that change the record at once. With
// LIDGATE_SIM_RECORD_GATE=wait:<path>, a process waits between its read of the record
// and its write until <path> exists (making <path>.reached as it starts to wait, for
// the test to see); with open:<path>, a process makes <path> as soon as
// it finds a session lock busy, or once it has read the record. The first thus holds its
// change open until the second has either read the record too or is kept waiting.
struct RecordGate {
    bool waits = false;
    std::string path;
};

const RecordGate &record_gate() {
    static const RecordGate gate = [] {
        RecordGate made;
        const char *setting = std::getenv("LIDGATE_SIM_RECORD_GATE");
        if (setting == nullptr) return made;
        const std::string text = setting;
        if (text.rfind("wait:", 0) == 0) {
            made.waits = true;
            made.path = text.substr(5);
        } else if (text.rfind("open:", 0) == 0) {
            made.path = text.substr(5);
        }
        return made;
    }();
    return gate;
}

void make_file(const std::string &path) {
    const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) close(made);
}

void open_record_gate() {
    const RecordGate &gate = record_gate();
    if (!gate.path.empty() && !gate.waits) make_file(gate.path);
}

void wait_at_record_gate() {
    const RecordGate &gate = record_gate();
    if (!gate.waits) return;
    make_file(gate.path + ".reached");
    // Real time, as a lock's wait: another process opens it. A gate never opened ends
    // the wait after half a minute, as a test that hangs would be ended.
    for (int tries = 0; tries < 30000 && access(gate.path.c_str(), F_OK) != 0; ++tries) {
        const timespec millisecond = {0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
}

// How often a process waiting for a session lock looks again, in real time: more
// often than a Mac's 100 ms, since tests wait for it.
constexpr int64_t kLockRetryMicroseconds = 2000;

// The names of the session locks this process holds, by descriptor, for the trace.
std::map<int, std::string> &held_lock_names() {
    static auto *const names = new std::map<int, std::string>;
    return *names;
}

// The name a held lock was taken by, for the trace; "" for none.
std::string name_of_lock(int lock) {
    const auto held = held_lock_names().find(lock);
    return held == held_lock_names().end() ? "" : held->second;
}

// Waits in real time, as the tool asks, for another process of the same world to
// let go: the lock is a file beside the world file. The world may shorten the wait
// (session_lock_limit_us), so that a test of a lock that stays busy ends soon. 0
// with the lock in *lock (or none, when its file cannot be made), -1 when it stayed
// busy.
int64_t wait_for_session_lock(Session &session, const char *name, int limit_milliseconds, int *lock) {
    const std::string path = lidgate_sim::session_lock_path(session.world_path(), name);
    int64_t limit_us = int64_t{limit_milliseconds} * 1000;
    if (session.world.contains("session_lock_limit_us")) {
        limit_us = std::min(limit_us, session.world["session_lock_limit_us"].get<int64_t>());
    }
    // How far this process got is in the trace while it waits.
    const auto flush = [](void *waiting) {
        static_cast<Session *>(waiting)->flush_trace();
        open_record_gate();
    };
    const posix::LockTaken taken = posix::take_lock_file(path.c_str(), limit_us, kLockRetryMicroseconds, flush, &session);
    if (taken.busy) return -1;
    if (taken.descriptor < 0) return 0;
    *lock = taken.descriptor;
    held_lock_names()[taken.descriptor] = name;
    // What the last holder changed meanwhile is what this process decides on.
    session.pause(0);
    return 0;
}

}  // namespace

void catch_termination_signals() {
    bool ignored[posix::kTerminationSignalCount];
    posix::catch_termination_signals(ignored);
    // Traced once the handlers are in place: a signal that comes while the simulator
    // first reads the world, on the first call, is already caught.
    for (size_t index = 0; index < posix::kTerminationSignalCount; ++index) {
        const Call call("sigaction");
        call.trace({posix::kTerminationSignals[index]}, ignored[index] ? "ignored" : "0");
    }
}

int caught_termination_signal() { return posix::caught_termination_signal(); }

void set_termination_wake_descriptor(int descriptor) { posix::set_termination_wake_descriptor(descriptor); }

void end_by_signal(int number) {
    {
        const Call call("raise");
        // Written before the call, which does not return: a process ended by a signal
        // takes no normal exit path, and the trace would lose what it kept.
        call.trace({number}, "0");
        call.session().flush_trace();
    }
    posix::end_by_signal(number);
}

bool take_session_lock(const char *name, int limit_milliseconds, int *lock) {
    const Call call("flock");
    *lock = -1;
    int64_t result = 0;
    if (call.fails()) {
        result = call.failure();
    } else if (!call.session().world_path().empty()) {
        result = wait_for_session_lock(call.session(), name, limit_milliseconds, lock);
    }
    call.trace({name, limit_milliseconds}, std::to_string(result));
    return result == 0;
}

void release_session_lock(int lock) {
    if (lock < 0) return;
    const Call call("close");
    const std::string name = name_of_lock(lock);
    held_lock_names().erase(lock);
    close(lock);
    call.trace({std::string_view(name)}, "0");
}

namespace {

// The record's folder and file name, for the POSIX code the Mac runs too.
struct RecordPlace {
    std::string folder;
    std::string name;
};

RecordPlace change_record_place(const std::string &world_path) {
    const std::string path = lidgate_sim::change_record_path(world_path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// The record beside the world file, read and written by the same code as on a Mac;
// traced as read(state) -> builtin 1 level 0.75 (what was read, "none" for no record,
// -1 when the read failed) and rename(builtin 1 level 0.75) -> 0 (-1: not written).
// A world held only in memory has no record.
ChangeRecord read_change_record() {
    const Call call("read");
    ChangeRecord record{};
    std::string result;
    if (call.fails()) {
        // The file is there and could not be read, as an I/O error leaves it.
        record.unreadable = true;
        result = std::to_string(call.failure());
    } else {
        if (!call.session().world_path().empty()) {
            const RecordPlace place = change_record_place(call.session().world_path());
            record = read_change_record_file(place.folder.c_str(), place.name.c_str());
        }
        result = record.unreadable ? "-1" : lidgate_sim::change_record_text(record.builtin, record.level);
    }
    call.trace({"state"}, result);
    open_record_gate();
    return record;
}

// Traced as the commands' read is, so that a fault on "read" fails it too.
ChangeRecordFile examine_change_record(char (&path)[PATH_MAX], ChangeRecord *record) {
    const Call call("read");
    *record = ChangeRecord{};
    path[0] = '\0';
    ChangeRecordFile found = ChangeRecordFile::missing;
    std::string result;
    if (!call.session().world_path().empty()) {
        const std::string place = lidgate_sim::change_record_path(call.session().world_path());
        if (place.size() < sizeof path) std::memcpy(path, place.c_str(), place.size() + 1);
    }
    if (call.fails()) {
        found = ChangeRecordFile::unusable;
        result = std::to_string(call.failure());
    } else {
        if (!call.session().world_path().empty()) {
            const RecordPlace place = change_record_place(call.session().world_path());
            found = examine_change_record_file(place.folder.c_str(), place.name.c_str(), record);
        }
        result = lidgate_sim::change_record_text(record->builtin, record->level);
    }
    call.trace({"state"}, result);
    return found;
}

void write_change_record(const ChangeRecord &record) {
    const Call call("rename");
    int64_t result = -1;
    if (call.fails()) {
        result = call.failure();
    } else if (!call.session().world_path().empty()) {
        wait_at_record_gate();
        const RecordPlace place = change_record_place(call.session().world_path());
        result = write_change_record_file(place.folder.c_str(), place.name.c_str(), record) ? 0 : -1;
    }
    const std::string written = lidgate_sim::change_record_text(record.builtin, record.level);
    call.trace({std::string_view(written)}, std::to_string(result));
}
