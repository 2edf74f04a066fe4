// The system services of the tool's seam, served from the virtual world: the private
// libraries and their functions, virtual time, and the wait for standard input.
#include "platform/system.h"

#include <CoreGraphics/CoreGraphics.h>

#include "calls.h"
#include "fatal.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

int64_t elapsed_microseconds(const timespec &since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000 + (now.tv_nsec - since.tv_nsec) / 1000;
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
    // A signal event it reaches ends it early, as a signal ends a real usleep: -1.
    const sim::PauseEnd end = call.session().pause(microseconds);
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
    struct pollfd standard_input = {STDIN_FILENO, POLLIN, 0};
    int result = poll(&standard_input, 1, timeout_milliseconds);
    const int64_t waited = result == 0 ? int64_t{timeout_milliseconds} * 1000 : elapsed_microseconds(started);
    // A signal event the wait reaches interrupts it, as a signal interrupts poll.
    const sim::PauseEnd end = call.session().pause(waited, true);
    if (end.interrupted) result = -1;
    call.trace({timeout_milliseconds}, std::to_string(result));
    call.session().deliver(end);
    if (end.interrupted) errno = EINTR;
    return result;
}
