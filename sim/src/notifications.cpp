// Being told instead of asking: display reconfiguration callbacks, system power
// messages and the run loop that delivers them, with a file descriptor as one of its
// sources. The platform compares what it last announced with the world, so that a
// change is announced whoever made it (an event, lidgate-sim, another process, this
// one); callbacks run only inside the process's run-loop wait.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOMessage.h>

#include "calls.h"
#include "fatal.h"
#include "objects.h"
#include "processes.h"
#include "registry.h"

#include <poll.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using sim::Call;
using sim::json;
using sim::Object;
using sim::ObjectKind;
using sim::Session;

// The port of a power registration: its run-loop source goes with it.
struct IONotificationPort {
    // Made along with the registration and lent to the tool, which adds it to the run loop itself.
    Object *source = nullptr;
    // The port stays in memory after its destruction, because its registration still points to it
    // and reads this flag.
    bool destroyed = false;
};

namespace {

// How much of a run-loop wait at a real pace passes between two looks at the world
// file, for the edits lidgate-sim makes while a person watches.
constexpr int64_t kRealPaceStepMicroseconds = 100000;

// One display, as it is now or as it was last announced. The default values stand for a display
// not known before, so a new one is compared with them and shows up as changed.
struct DisplayState {
    // Whether the display is in the platform's display list, which is kept apart from its online
    // and active answers.
    bool listed = false;
    int64_t online = 0;
    int64_t active = 0;
    json mirrors = 0;
    json bounds = json::array();
    bool operator==(const DisplayState &) const = default;
};
using DisplayStates = std::map<uint32_t, DisplayState>;

// The pair of function and user_info identifies a callback. The same pair may be registered twice
// and is then called twice.
struct DisplayCallback {
    CGDisplayReconfigurationCallBack callback;
    void *user_info;
};

// The tool gives up the connection, the notifier and the port in separate calls, so each has its
// own mark. The record itself stays in the list.
struct PowerRegistration {
    void *refcon;
    IOServiceInterestCallback callback;
    io_connect_t connection;
    io_object_t notifier;
    IONotificationPort *port;
    bool closed = false;
    bool deregistered = false;
};

// An interest in the root power domain's messages: the lid.
struct InterestRegistration {
    void *refcon;
    IOServiceInterestCallback callback;
    IONotificationPort *port;
    io_object_t notifier;
};

// No lid to tell of: the root domain has neither property.
constexpr int64_t kNoClamshell = -1;
// The root domain's message that the lid's properties changed, and its argument's bits.
constexpr uint32_t kClamshellStateChange = iokit_family_msg(sub_iokit_powermanagement, 0x100);
constexpr int64_t kClosedBit = 1 << 0;
constexpr int64_t kCausesSleepBit = 1 << 1;

// What this process registered, and what it was last told.
struct Notifications {
    std::vector<DisplayCallback> display_callbacks;
    DisplayStates announced;
    std::vector<IONotificationPort *> ports;  // every port made, destroyed ones too
    std::vector<InterestRegistration> interests;
    int64_t announced_clamshell = kNoClamshell;
    std::vector<PowerRegistration> power;
    // A source is in here at most once. Adding one that the tool may release takes a hold on it,
    // so it outlives the tool's own reference.
    std::vector<Object *> run_loop;  // the sources added to the current run loop
    std::vector<intptr_t> awaited;   // power messages sent and not yet allowed
    // Numbers run on across registrations and sleeps, so an answer names exactly one message.
    intptr_t next_message = 1;
    io_object_t next_handle = 0x2003;
};

Notifications &notifications() {
    static auto *const state = new Notifications;  // lives as long as the process
    return *state;
}

// There is one run loop for the whole process, made when first asked for. Being immortal, it is
// not counted as owned by the tool, and check_run_loop can recognise it by its address.
Object *current_run_loop() {
    static Object *const loop = [] {
        Object *made = sim::new_object(ObjectKind::run_loop);
        made->immortal = true;
        return made;
    }();
    return loop;
}

// Displays of the world get an entry first, then those in the display list are marked. One that is
// in the world but not listed therefore stays in the map with listed false. The map is sorted by
// id, which sets the order of the callbacks.
DisplayStates display_states(const json &world) {
    DisplayStates states;
    for (const json &display : world["displays"]) {
        DisplayState &state = states[display["id"].get<uint32_t>()];
        state.online = sim::raw_answer(display, "online");
        state.active = sim::raw_answer(display, "active");
        state.mirrors = display["mirrors"];
        state.bounds = display["bounds"];
    }
    for (const uint32_t id : sim::display_list(world)) states[id].listed = true;
    return states;
}

// Compares the two numbers starting at `from`. With [0,0,1440,900] and [0,0,1920,1080], `from` 0
// gives true and `from` 2 gives false. An array too short to hold both numbers counts as
// different.
bool same_numbers(const json &a, const json &b, size_t from) {
    for (size_t index = from; index < from + 2; ++index) {
        if (a.size() <= index || b.size() <= index || a[index] != b[index]) return false;
    }
    return true;
}

// What changed for one display, as the flags of its callback; 0 for nothing.
CGDisplayChangeSummaryFlags change_flags(const DisplayState &before, const DisplayState &after) {
    CGDisplayChangeSummaryFlags flags = 0;
    // A display that is in the world both times but enters or leaves the display list is added or
    // removed here.
    if (before.listed != after.listed) flags |= after.listed ? kCGDisplayAddFlag : kCGDisplayRemoveFlag;
    if (before.online != after.online || before.active != after.active) {
        // Enabled needs both answers to be 1. Going from online 1, active 1 to online 1, active 0
        // is told as disabled.
        flags |= after.online == 1 && after.active == 1 ? kCGDisplayEnabledFlag : kCGDisplayDisabledFlag;
    }
    if (before.mirrors != after.mirrors) {
        // Moving from one mirrored display to another, say from 2 to 3, is again told as
        // mirroring; only 0 means that mirroring ended.
        flags |= after.mirrors == 0 ? kCGDisplayUnMirrorFlag : kCGDisplayMirrorFlag;
    }
    if (before.bounds != after.bounds) {
        // The first two numbers are the position, the last two the size. Going from [0,0,1440,900]
        // to [1440,0,1440,900] gives moved and desktop shape changed, but not set mode.
        if (!same_numbers(before.bounds, after.bounds, 0)) flags |= kCGDisplayMovedFlag;
        if (!same_numbers(before.bounds, after.bounds, 2)) flags |= kCGDisplaySetModeFlag;
        flags |= kCGDisplayDesktopShapeChangedFlag;
    }
    return flags;
}

bool tells(const Session &session) { return sim::calls_back(session.world); }

// Only asks and changes nothing, so run_until can also give it to the wait as a test of the world.
// Without a callback there is no news, whatever the world looks like.
bool has_display_news(const json &world) {
    const Notifications &state = notifications();
    return !state.display_callbacks.empty() && sim::calls_back(world) && display_states(world) != state.announced;
}

// Tells every display callback what changed since the last announcement, as the
// window server does: a begin callback for each display that was online, then one
// for each display that changed. True when there was anything to tell.
bool announce_display_changes(Session &session) {
    Notifications &state = notifications();
    if (!has_display_news(session.world)) return false;
    const DisplayStates now = display_states(session.world);
    // The whole list is drawn up before the first callback runs, because it needs the old
    // announcement, which is replaced further down. If displays 1 and 2 were online and 2 has left
    // the world while 1 is unchanged, it holds begin for 1, begin for 2 and remove for 2.
    std::vector<std::pair<uint32_t, CGDisplayChangeSummaryFlags>> told;
    for (const auto &[id, before] : state.announced) {
        if (before.listed && before.online == 1) told.emplace_back(id, kCGDisplayBeginConfigurationFlag);
    }
    // A display not announced before is compared with an empty state. One without any change gets
    // no second callback.
    for (const auto &[id, after] : now) {
        const auto found = state.announced.find(id);
        const CGDisplayChangeSummaryFlags flags = change_flags(found == state.announced.end() ? DisplayState{} : found->second, after);
        if (flags != 0) told.emplace_back(id, flags);
    }
    // These are displays missing from the world altogether, which the loop over `now` cannot meet.
    for (const auto &[id, before] : state.announced) {
        if (now.count(id) == 0 && before.listed) told.emplace_back(id, kCGDisplayRemoveFlag);
    }
    // Set before the callbacks run, so that a change made by one of them differs from this state
    // and is announced in a later round.
    state.announced = now;
    // A copy, because a callback may register or remove callbacks and so move the list under the
    // loop. One removed during the round still gets the rest of it.
    const std::vector<DisplayCallback> callbacks = state.display_callbacks;
    for (const auto &[id, flags] : told) {
        for (const DisplayCallback &registered : callbacks) {
            const sim::InsideTool tool;
            registered.callback(id, flags, registered.user_info);
        }
    }
    return true;
}

bool in_run_loop(const Object *source) {
    const std::vector<Object *> &loop = notifications().run_loop;
    return std::find(loop.begin(), loop.end(), source) != loop.end();
}

// The argument of the root domain's clamshell message for the world as it stands.
int64_t clamshell_bits(const json &world) {
    if (world["lid"].is_null()) return kNoClamshell;
    int64_t bits = 0;
    if (sim::lid_closed(world)) bits |= kClosedBit;
    if (!sim::has_awake_external(world)) bits |= kCausesSleepBit;
    return bits;
}

// The interests whose notification the tool holds and whose port's source the run
// loop serves.
std::vector<InterestRegistration> served_interests() {
    std::vector<InterestRegistration> served;
    for (const InterestRegistration &interest : notifications().interests) {
        if (sim::notifier_stands(interest.notifier) && !interest.port->destroyed && in_run_loop(interest.port->source)) {
            served.push_back(interest);
        }
    }
    return served;
}

bool has_clamshell_news(const json &world) {
    return !notifications().interests.empty() && sim::calls_back(world) &&
           clamshell_bits(world) != notifications().announced_clamshell;
}

bool has_news(const json &world) { return has_display_news(world) || has_clamshell_news(world); }

// Tells every interest in the root domain that the lid's properties changed since the
// last message; true when there was anything to tell.
bool announce_clamshell(Session &session) {
    Notifications &state = notifications();
    if (!has_clamshell_news(session.world)) return false;
    state.announced_clamshell = clamshell_bits(session.world);
    if (state.announced_clamshell == kNoClamshell) return false;
    const std::vector<InterestRegistration> served = served_interests();
    for (const InterestRegistration &interest : served) {
        const sim::InsideTool tool;
        interest.callback(interest.refcon, IO_OBJECT_NULL, kClamshellStateChange,
                          reinterpret_cast<void *>(static_cast<intptr_t>(state.announced_clamshell)));
    }
    return !served.empty();
}

bool known_port(IONotificationPortRef port) {
    const std::vector<IONotificationPort *> &ports = notifications().ports;
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

IONotificationPort *new_port() {
    auto *port = new IONotificationPort;
    port->source = sim::new_object(ObjectKind::run_loop_source);
    port->source->immortal = true;  // the port's own, borrowed by the tool
    notifications().ports.push_back(port);
    return port;
}

// The power registrations whose source the run loop serves.
std::vector<PowerRegistration> served_power_registrations() {
    // The result holds copies, so a callback that makes a new registration cannot invalidate the
    // list its caller is walking.
    std::vector<PowerRegistration> served;
    for (const PowerRegistration &registration : notifications().power) {
        // A registration is served once its source is in the run loop, and until its notifier or
        // its port is given up. The state of its connection plays no part.
        if (!registration.deregistered && !registration.port->destroyed && in_run_loop(registration.port->source)) {
            served.push_back(registration);
        }
    }
    return served;
}

// The message's number travels in the pointer argument; the tool hands the same number back to
// IOAllowPowerChange.
void send_power_message(const PowerRegistration &registration, uint32_t message, intptr_t argument) {
    const sim::InsideTool tool;
    registration.callback(registration.refcon, IO_OBJECT_NULL, message, reinterpret_cast<void *>(argument));
}

// Can-sleep then will-sleep, each to be allowed; what is not allowed by the time the
// callbacks return is counted, as a Mac would wait 30 s for it.
void announce_sleep(Session &session) {
    Notifications &state = notifications();
    // Everyone hears can-sleep before anyone hears will-sleep.
    for (const uint32_t message : {kIOMessageCanSystemSleep, kIOMessageSystemWillSleep}) {
        // The list is made again for the second message, so a registration given up during
        // can-sleep gets no will-sleep.
        for (const PowerRegistration &registration : served_power_registrations()) {
            const intptr_t id = state.next_message++;
            // Entered before the message is sent, since the callback may allow it at once. Entered
            // afterwards, a number already allowed would stay on the list and count as unanswered.
            state.awaited.push_back(id);
            send_power_message(registration, message, id);
        }
    }
    // Two registrations get four numbers between them. If one allows both of its own and the other
    // only its first, 1 is added here.
    session.unanswered_power_changes += static_cast<long>(state.awaited.size());
    // An answer that comes later finds nothing to remove, and the next sleep starts with an empty
    // list.
    state.awaited.clear();
}

// Asks anew who is served, since the sleep callbacks may have changed that. The argument is 0
// because a wake needs no permission.
void announce_wake() {
    for (const PowerRegistration &registration : served_power_registrations()) {
        send_power_message(registration, kIOMessageSystemHasPoweredOn, 0);
    }
}

// The descriptors with read callbacks enabled whose source the run loop serves.
std::vector<Object *> watched_descriptors() {
    std::vector<Object *> watched;
    for (Object *source : notifications().run_loop) {
        // The source of a power port carries no item; a descriptor's source carries its descriptor
        // as the first one.
        if (source->items.empty()) continue;
        Object *descriptor = source->items.front();
        // The truth field serves as the enabled mark of a descriptor.
        if (descriptor->valid && descriptor->truth) watched.push_back(descriptor);
    }
    return watched;
}

// Waits up to `microseconds` of real time for a watched descriptor to be readable
// (0: only looks), and runs the callouts of those that are. True when any ran.
bool serve_descriptors(int64_t microseconds) {
    // Both lists keep the same order, so the index of a poll result also finds its descriptor.
    std::vector<Object *> watched = watched_descriptors();
    std::vector<pollfd> polled;
    for (const Object *descriptor : watched) {
        polled.push_back({static_cast<int>(descriptor->integer), POLLIN, 0});
    }
    if (polled.empty()) {
        if (microseconds > 0) {
            // Splits the time into seconds and nanoseconds: 1500000 microseconds become 1 s and
            // 500000000 ns.
            const timespec length = {static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
            nanosleep(&length, nullptr);
        }
        return false;
    }
    // poll takes whole milliseconds, so 100000 microseconds become 100, and anything under 1000
    // becomes 0, a mere look.
    const int ready = poll(polled.data(), polled.size(), static_cast<int>(microseconds / 1000));
    // Covers both a timeout and a failed poll, such as one interrupted by a signal; the caller's
    // loop then looks again.
    if (ready <= 0) return false;
    bool served = false;
    for (size_t index = 0; index < polled.size(); ++index) {
        // A hang-up or an error counts as readable too, so the tool gets its callout and can find
        // out by reading.
        if ((polled[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        Object *descriptor = watched[index];
        // Cleared before the callout runs, so that a callout which enables itself again stays
        // enabled.
        descriptor->truth = false;  // one callout per enabling
        const sim::InsideTool tool;
        descriptor->callout(reinterpret_cast<CFFileDescriptorRef>(descriptor), kCFFileDescriptorReadCallBack,
                            descriptor->info);
        served = true;
    }
    return served;
}

// Display callbacks keep a wait going although they have no source in the run loop. With neither,
// CFRunLoopRunInMode finishes without waiting.
bool has_sources() {
    return !notifications().run_loop.empty() || !notifications().display_callbacks.empty();
}

// A person who starts a process that waits to be told (lidgate watch) at a terminal,
// on a world at the virtual pace, would see it play a month in the next few seconds
// and leave the world's clock there: said once, with the way to watch it live.
void tell_of_virtual_pace(const Session &session) {
    static bool told = false;
    if (told || session.started_by_tool() || session.world_path().empty() || isatty(STDERR_FILENO) != 1) return;
    told = true;
    std::fprintf(stderr,
                 "lidgate-sim: this world runs at the virtual pace: the wait plays its hours as fast as it can, "
                 "and the world's clock moves on with it. To watch it live: lidgate-sim set /pace real\n");
}

// Real time waited on the watched descriptors while a command of the user's runs:
// up to `step_us`, and ended early by one that becomes readable (its output, its end,
// a signal). The virtual clock then moves by the real time waited.
struct RealWait {
    bool served;
    int64_t waited_us;
};

RealWait wait_beside_a_command(Session &session, int64_t step_us) {
    session.flush_trace();
    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    const bool served = serve_descriptors(step_us);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t waited_us = (now.tv_sec - started.tv_sec) * 1000000 + (now.tv_nsec - started.tv_nsec) / 1000;
    return {served, served ? std::min(waited_us, step_us) : step_us};
}

// What the wait serves before it waits: the descriptors that are readable, the
// display changes and the lid's; true when it served anything.
bool serve_what_is_due(Session &session) {
    session.refresh();
    // All are served: a signal's byte and a display change may be due together.
    const bool served = serve_descriptors(0);
    const bool announced = announce_display_changes(session);
    const bool told_lid = announce_clamshell(session);
    return served || announced || told_lid;
}

sim::WaitStops wait_stops(const Session &session) {
    sim::WaitStops stops;
    stops.announces = has_news;
    stops.before_system_sleep = tells(session) && !served_power_registrations().empty();
    return stops;
}

// The wait reached a system sleep: the process is told, the system sleeps and wakes,
// and what changed meanwhile is told too.
void sleep_and_wake(Session &session) {
    announce_sleep(session);
    const sim::PauseEnd woke = session.wait(0, {});  // the system sleeps, and wakes
    announce_wake();
    announce_display_changes(session);
    announce_clamshell(session);
    session.deliver(woke);
    serve_descriptors(0);
}

// The wait beside a command of the user's (a real process): it takes real time, step
// by step, each step ending at the next event due, so that what the world does on
// time still shows on time.
CFRunLoopRunResult run_beside_a_command(Session &session, int64_t deadline_us) {
    for (;;) {
        if (serve_what_is_due(session)) return kCFRunLoopRunHandledSource;
        const int64_t now = sim::clock_of(session.world);
        if (now >= deadline_us || !sim::commands_running()) return kCFRunLoopRunTimedOut;
        // Someone else (the command's own lidgate) may change the world meanwhile.
        const int64_t step = std::min({deadline_us - now, std::max<int64_t>(session.next_due_us() - now, 0),
                                       kRealPaceStepMicroseconds});
        const RealWait waited = wait_beside_a_command(session, step);
        const sim::PauseEnd end = session.wait(waited.waited_us, wait_stops(session));
        // The clock reaches the file, for what the command's lidgate reads.
        session.change([](json &) {});
        if (end.sleep_reached) {
            sleep_and_wake(session);
            return kCFRunLoopRunHandledSource;
        }
        session.deliver(end);
        if (waited.served) return kCFRunLoopRunHandledSource;
    }
}

// The wait itself, in virtual time: the first of its timeout, a callback and a
// signal ends it; beside a command of the user's, in real time.
CFRunLoopRunResult run_until(Session &session, int64_t deadline_us) {
    if (sim::commands_running()) return run_beside_a_command(session, deadline_us);
    const bool real_pace = sim::paces_in_real_time(session.world);
    if (!real_pace) tell_of_virtual_pace(session);
    if (real_pace) session.flush_trace();
    for (;;) {
        if (serve_what_is_due(session)) return kCFRunLoopRunHandledSource;
        const int64_t now = sim::clock_of(session.world);
        if (now >= deadline_us) return kCFRunLoopRunTimedOut;
        const int64_t step = real_pace ? std::min(deadline_us - now, kRealPaceStepMicroseconds) : deadline_us - now;
        const sim::PauseEnd end = session.wait(step, wait_stops(session));
        if (end.sleep_reached) {
            sleep_and_wake(session);
            return kCFRunLoopRunHandledSource;
        }
        if (end.signal != 0) {
            // The signal's handler runs now; through a descriptor it may wake the loop.
            session.deliver(end);
            continue;
        }
        if (real_pace && !end.stopped) {
            if (serve_descriptors(sim::clock_of(session.world) - now)) return kCFRunLoopRunHandledSource;
        }
    }
}

// The result points into the registration list and holds only until another registration is added;
// the caller uses it on the spot. No match ends the process, so there is no null to check for.
PowerRegistration *registration_of_notifier(io_object_t notifier, const Call &call) {
    for (PowerRegistration &registration : notifications().power) {
        if (registration.notifier == notifier && !registration.deregistered) return &registration;
    }
    sim::misuse(std::string(call.name()) + " was given no notifier of a registration that stands");
}

// A closed connection is no longer found, so closing twice, or allowing a power change after
// closing, is misuse. The null connection matches nothing, as handles start at 0x2003.
PowerRegistration *registration_of_connection(io_connect_t connection, const Call &call) {
    for (PowerRegistration &registration : notifications().power) {
        if (registration.connection == connection && !registration.closed) return &registration;
    }
    sim::misuse(std::string(call.name()) + " was given no open connection to the root power domain");
}

// A source stops being valid when its notification port is destroyed. Invalidating a file
// descriptor does not touch the source made from it.
Object *checked_source(CFRunLoopSourceRef source, const Call &call) {
    Object *object = sim::checked_object(source, call.name(), ObjectKind::run_loop_source);
    if (!object->valid) sim::misuse(std::string(call.name()) + " was given a source that no longer stands");
    return object;
}

// Loop and mode are both recognised by address, so a string with the same text as the default mode
// is refused.
void check_run_loop(CFRunLoopRef loop, CFRunLoopMode mode, const Call &call) {
    if (sim::checked_object(loop, call.name(), ObjectKind::run_loop) != current_run_loop()) {
        sim::misuse(std::string(call.name()) + " was given a run loop that is not this thread's");
    }
    if (mode != kCFRunLoopDefaultMode) sim::misuse(std::string(call.name()) + " was given a mode other than the default");
}

// Undoes the hold taken in CFRunLoopAddSource. The source leaves the list first, because letting
// go of it may destroy it. A source that is not in the list is left alone.
void remove_from_run_loop(Object *source) {
    std::vector<Object *> &loop = notifications().run_loop;
    const auto found = std::find(loop.begin(), loop.end(), source);
    if (found == loop.end()) return;
    loop.erase(found);
    sim::let_go_by_platform(source);
}

}  // namespace

extern "C" {

CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void *userInfo) {
    const Call call("CGDisplayRegisterReconfigurationCallback");
    CGError error = kCGErrorSuccess;
    if (call.fails()) {
        error = static_cast<CGError>(call.failure());
    } else if (callback == nullptr) {
        error = kCGErrorIllegalArgument;
    } else {
        Notifications &state = notifications();
        // What stands now is what the process knows; only what changes from here on
        // is announced.
        if (state.display_callbacks.empty()) state.announced = display_states(call.session().world);
        state.display_callbacks.push_back({callback, userInfo});
    }
    call.trace({}, std::to_string(error));
    return error;
}

CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback, void *userInfo) {
    const Call call("CGDisplayRemoveReconfigurationCallback");
    CGError error = kCGErrorSuccess;
    if (call.fails()) {
        error = static_cast<CGError>(call.failure());
    } else {
        std::vector<DisplayCallback> &callbacks = notifications().display_callbacks;
        // Function and user_info must both match. If the pair was registered twice, one of the two
        // stays.
        const auto found = std::find_if(callbacks.begin(), callbacks.end(), [&](const DisplayCallback &registered) {
            return registered.callback == callback && registered.user_info == userInfo;
        });
        if (found == callbacks.end()) {
            error = kCGErrorIllegalArgument;
        } else {
            callbacks.erase(found);
        }
    }
    call.trace({}, std::to_string(error));
    return error;
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    const Call call("CFRunLoopGetCurrent");
    call.trace({}, "ok");
    return reinterpret_cast<CFRunLoopRef>(current_run_loop());
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
    const Call call("CFRunLoopAddSource");
    check_run_loop(rl, mode, call);
    Object *added = checked_source(source, call);
    if (!in_run_loop(added)) {
        // This hold keeps the source alive when the tool releases its own reference right after
        // adding it.
        sim::hold_by_platform(added);
        notifications().run_loop.push_back(added);
    }
    call.trace({}, "ok");
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
    const Call call("CFRunLoopRemoveSource");
    check_run_loop(rl, mode, call);
    // Validity is not asked for here, so a source whose port is already destroyed may still be
    // removed, which does nothing.
    remove_from_run_loop(sim::checked_object(source, call.name(), ObjectKind::run_loop_source));
    call.trace({}, "ok");
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
    const Call call("CFRunLoopRunInMode");
    if (mode != kCFRunLoopDefaultMode) sim::misuse(std::string(call.name()) + " was given a mode other than the default");
    // 0.25 seconds become 250000. Zero, negative, infinite and NaN values become 0, which means a
    // single look.
    const int64_t timeout_us = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1e6) : 0;
    (void)returnAfterSourceHandled;  // every wait here ends at the first source it serves
    CFRunLoopRunResult result = kCFRunLoopRunFinished;
    if (call.fails()) {
        result = static_cast<CFRunLoopRunResult>(call.failure());
    } else if (has_sources()) {
        Session &session = call.session();
        // The deadline is a point on the world's clock, so it stays fixed however many rounds the
        // wait takes.
        result = run_until(session, sim::clock_of(session.world) + timeout_us);
    }
    call.trace({timeout_us}, std::to_string(static_cast<int>(result)));
    return result;
}

CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef allocator, CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate, CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext *context) {
    const Call call("CFFileDescriptorCreate");
    (void)allocator;
    // Refused before anything is made, so the native descriptor stays the tool's to close.
    if (closeOnInvalidate) sim::misuse(std::string(call.name()) + " was asked to close a descriptor it does not own");
    Object *made = nullptr;
    // A negative descriptor or a missing callout gives a null result and does not end the process.
    if (!call.fails() && fd >= 0 && callout != nullptr) {
        made = sim::new_object(ObjectKind::file_descriptor);
        made->integer = fd;
        made->callout = callout;
        // Of the context, the info pointer is all that is taken.
        made->info = context == nullptr ? nullptr : context->info;
    }
    call.trace({fd}, sim::object_text(made));
    return made == nullptr ? nullptr : sim::hand_to_tool<CFFileDescriptorRef>(made);
}

// Only the read bit has an effect. Each enabling is good for one callout, so the tool has to call
// this again for the next.
void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes) {
    const Call call("CFFileDescriptorEnableCallBacks");
    Object *descriptor = sim::checked_object(f, call.name(), ObjectKind::file_descriptor);
    if ((callBackTypes & kCFFileDescriptorReadCallBack) != 0) descriptor->truth = true;
    call.trace({callBackTypes}, "ok");
}

// The source may stay in the run loop, where watched_descriptors then passes over it. The native
// descriptor is not closed.
void CFFileDescriptorInvalidate(CFFileDescriptorRef f) {
    const Call call("CFFileDescriptorInvalidate");
    Object *descriptor = sim::checked_object(f, call.name(), ObjectKind::file_descriptor);
    descriptor->valid = false;
    descriptor->truth = false;
    call.trace({}, "ok");
}

CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef allocator, CFFileDescriptorRef f,
                                                       CFIndex order) {
    const Call call("CFFileDescriptorCreateRunLoopSource");
    (void)allocator;
    (void)order;
    Object *descriptor = sim::checked_object(f, call.name(), ObjectKind::file_descriptor);
    Object *source = nullptr;
    if (!call.fails() && descriptor->valid) {
        source = sim::new_object(ObjectKind::run_loop_source);
        source->items.push_back(descriptor);  // the source keeps its descriptor
        // This hold lets the tool release the descriptor before the source. It is given back in
        // destroy_if_unreferenced, which walks the items of a source that goes.
        sim::hold_by_platform(descriptor);
    }
    call.trace({}, sim::object_text(source));
    return source == nullptr ? nullptr : sim::hand_to_tool<CFRunLoopSourceRef>(source);
}

io_connect_t IORegisterForSystemPower(void *refcon, IONotificationPortRef *thePortRef,
                                      IOServiceInterestCallback callback, io_object_t *notifier) {
    const Call call("IORegisterForSystemPower");
    if (thePortRef == nullptr || notifier == nullptr) {
        sim::misuse(std::string(call.name()) + " was given no place for the port or the notifier");
    }
    io_connect_t connection = IO_OBJECT_NULL;
    if (!call.fails() && callback != nullptr) {
        Notifications &state = notifications();
        IONotificationPort *port = new_port();
        connection = state.next_handle;
        *notifier = state.next_handle + 4;
        state.next_handle += 8;
        *thePortRef = port;
        state.power.push_back({refcon, callback, connection, *notifier, port});
        call.session().owned_objects += 3;  // the connection, the notifier and the port
    }
    call.trace({}, std::to_string(connection));
    return connection;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
    const Call call("IONotificationPortGetRunLoopSource");
    if (!known_port(notify) || notify->destroyed) sim::misuse(std::string(call.name()) + " was given no port of a registration that stands");
    call.trace({}, "ok");
    return reinterpret_cast<CFRunLoopSourceRef>(notify->source);
}

IONotificationPortRef IONotificationPortCreate(mach_port_t mainPort) {
    const Call call("IONotificationPortCreate");
    IONotificationPort *port = nullptr;
    if (!call.fails() && mainPort == kIOMainPortDefault) {
        port = new_port();
        ++call.session().owned_objects;
    }
    call.trace({}, port == nullptr ? "null" : "ok");
    return port;
}

kern_return_t IOServiceAddInterestNotification(IONotificationPortRef notifyPort, io_service_t service,
                                               const io_name_t interestType, IOServiceInterestCallback callback,
                                               void *refCon, io_object_t *notification) {
    const Call call("IOServiceAddInterestNotification");
    if (notification == nullptr) sim::misuse(std::string(call.name()) + " was given no place for the notification");
    if (!known_port(notifyPort) || notifyPort->destroyed) {
        sim::misuse(std::string(call.name()) + " was given no port that stands");
    }
    kern_return_t result = kIOReturnSuccess;
    if (call.fails()) {
        result = static_cast<kern_return_t>(call.failure());
    } else if (!sim::is_root_domain(service) || interestType == nullptr ||
               std::string_view(interestType) != kIOGeneralInterest || callback == nullptr) {
        // Only the root domain's general interest is served here.
        result = static_cast<kern_return_t>(lidgate_sim::kIOKitGeneralError);
    } else {
        Notifications &state = notifications();
        // What stands now is what the process knows; only what changes is told.
        if (state.interests.empty()) state.announced_clamshell = clamshell_bits(call.session().world);
        *notification = sim::hand_out_notifier();
        state.interests.push_back({refCon, callback, notifyPort, *notification});
    }
    call.trace({}, std::to_string(result));
    return result;
}

IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
    const Call call("IOAllowPowerChange");
    // Called for its check alone: a connection that is not open ends the process.
    registration_of_connection(kernelPort, call);
    IOReturn result = kIOReturnSuccess;
    if (call.fails()) {
        result = static_cast<IOReturn>(call.failure());
    } else {
        // Answers share one list, so the number alone decides which message is allowed. A number
        // not on the list changes nothing and still succeeds, while a call that fails leaves its
        // message awaited.
        std::erase(notifications().awaited, notificationID);
    }
    call.trace({static_cast<int64_t>(notificationID)}, std::to_string(result));
    return result;
}

IOReturn IODeregisterForSystemPower(io_object_t *notifier) {
    const Call call("IODeregisterForSystemPower");
    if (notifier == nullptr) sim::misuse(std::string(call.name()) + " was given no notifier");
    // The mark stops further messages and makes a second call with the same notifier misuse.
    // Connection and port remain to be given up.
    registration_of_notifier(*notifier, call)->deregistered = true;
    --call.session().owned_objects;
    call.trace({}, "0");
    return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
    const Call call("IOServiceClose");
    registration_of_connection(connect, call)->closed = true;
    --call.session().owned_objects;
    call.trace({}, "0");
    return KERN_SUCCESS;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
    const Call call("IONotificationPortDestroy");
    if (!known_port(notify) || notify->destroyed) sim::misuse(std::string(call.name()) + " was given no port that stands");
    notify->destroyed = true;
    // Its source leaves every run loop with it.
    std::vector<Object *> &loop = notifications().run_loop;
    std::erase(loop, notify->source);
    notify->source->valid = false;
    --call.session().owned_objects;
    call.trace({}, "ok");
}

}  // extern "C"
