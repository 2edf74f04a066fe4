#include "session.h"

#include "fatal.h"

#include "lidgate_sim/session.h"
#include "lidgate_sim/trace_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

constinit thread_local int platform_call_depth = 0;

// Runs at exit, outside any call of the tool's, and is the simulator's own work.
void finish_session() {
    const InsidePlatform inside;
    Session::get().finish();
}

// The same fault as the world gives it, whatever count of firings it carries.
bool same_fault(const json &fault, const json &fired) {
    return fault.value("call", json()) == fired.value("call", json()) &&
           fault.value("nth", json()) == fired.value("nth", json()) &&
           fault.value("result", json()) == fired.value("result", json());
}

}  // namespace

InsidePlatform::InsidePlatform() { ++platform_call_depth; }
InsidePlatform::~InsidePlatform() { --platform_call_depth; }

Session &Session::instance() {
    // Never destroyed: it serves platform calls for as long as the process runs, its
    // last exit handler included, as a window server outlives its clients; tearing
    // its world down at exit would be work for nobody.
    static Session *const session = new Session;
    return *session;
}

Session &Session::get() {
    Session &session = instance();
    if (!session.started_) session.start();
    return session;
}

void Session::start() {
    started_ = true;
    if (const char *trace = std::getenv("LIDGATE_SIM_TRACE"); trace != nullptr && *trace != '\0') {
        make_parent_directories(trace);
        trace_descriptor_ = open_high(trace, O_WRONLY | O_CREAT | O_APPEND);
        if (trace_descriptor_ < 0) {
            unusable_world(std::string("cannot open the trace ") + trace + ": " + std::strerror(errno));
        }
    }
    world = file_.open(world_path_from_environment());
    std::atexit(finish_session);
}

void Session::use_in_memory_world(const json &initial) {
    started_ = true;
    file_ = SharedWorld();
    world = initial;
    complete_world(world);
    check_world(world);
    apply_due_events(world, clock_of(world));
    std::fill(std::begin(calls_), std::end(calls_), 0);
    pending_.clear();
    fired_.clear();
    owned_objects = 0;
    open_transactions = 0;
}

const json *Session::fault(const lidgate_sim::PlatformCall &call) {
    const int64_t nth = ++calls_[&call - lidgate_sim::kPlatformCalls];
    const json &faults = world["faults"];
    if (faults.empty()) return nullptr;
    for (const json &fault : faults) {
        if (fault["call"].get_ref<const std::string &>() != call.name) continue;
        if (fault.contains("nth") && fault["nth"].get<int64_t>() != nth) continue;
        return &fault;
    }
    return nullptr;
}

void Session::fired(const json &fault) {
    if (file_.is_open()) fired_.push_back(fault);
}

bool Session::note_fired_faults(json &edited) {
    const bool any = !fired_.empty();
    for (const json &fired : fired_) {
        for (json &fault : edited["faults"]) {
            if (!same_fault(fault, fired)) continue;
            fault["fired"] = fault.value("fired", int64_t{0}) + 1;
            break;
        }
    }
    fired_.clear();
    return any;
}

void Session::trace(const std::string &line) {
    traced_ = true;
    if (trace_descriptor_ < 0) return;
    // Kept in memory and written in large pieces: a write per call would cost more
    // than the call. Flushed before every exit and every real wait.
    trace_buffer_ += line;
    trace_buffer_ += '\n';
    if (trace_buffer_.size() > 65536) flush_trace();
}

void Session::flush_trace() {
    if (trace_descriptor_ < 0) return;
    size_t done = 0;
    while (done < trace_buffer_.size()) {
        const ssize_t wrote = write(trace_descriptor_, trace_buffer_.data() + done, trace_buffer_.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    trace_buffer_.clear();
}

void Session::advance_to(json &edited, int64_t target_us) {
    for (;;) {
        int64_t next_event = INT64_MAX;
        for (const json &event : edited["events"]) {
            next_event = std::min(next_event, event["at_us"].get<int64_t>());
        }
        auto next_change = std::min_element(
            pending_.begin(), pending_.end(),
            [](const PendingChange &a, const PendingChange &b) { return a.due_us < b.due_us; });
        const int64_t change_due = next_change == pending_.end() ? INT64_MAX : next_change->due_us;
        if (std::min(next_event, change_due) > target_us) break;
        if (next_event <= change_due) {
            apply_due_events(edited, next_event);
        } else {
            const PendingChange change = *next_change;
            pending_.erase(next_change);
            show_delayed(edited, change.change, change.display, getpid());
        }
    }
    edited["clock_us"] = std::max(clock_of(edited), target_us);
}

void Session::change(const std::function<void(json &)> &edit) {
    if (!file_.is_open()) {
        edit(world);
        return;
    }
    file_.edit(world, edit, [this](json &edited) { return note_fired_faults(edited); });
}

bool Session::falls_due(int64_t target_us) const {
    for (const json &event : world["events"]) {
        if (event["at_us"].get<int64_t>() <= target_us) return true;
    }
    return std::any_of(pending_.begin(), pending_.end(),
                       [target_us](const PendingChange &change) { return change.due_us <= target_us; });
}

void Session::pause(int64_t microseconds) {
    const int64_t target = clock_of(world) + microseconds;
    // A pause in which nothing shows and nobody else wrote moves only this
    // process's clock, which reaches the file with the next write.
    const bool quiet = !file_.is_open() || (!file_.replaced() && !falls_due(target));
    if (quiet) {
        advance_to(world, target);
        return;
    }
    change([&](json &edited) { advance_to(edited, std::max(clock_of(edited), target)); });
}

void Session::schedule(Change change_kind, uint32_t display, int64_t delay_us) {
    pending_.push_back({clock_of(world) + delay_us, change_kind, display});
    // A change without delay shows before the next query.
    if (delay_us == 0) change([&](json &edited) { advance_to(edited, clock_of(edited)); });
}

void Session::finish() {
    if (!file_.is_open() && trace_descriptor_ < 0) return;
    change([&](json &edited) {
        undo_configurations_if(edited, [](int owner_pid) { return owner_pid == getpid(); });
        std::erase_if(pending_, [](const PendingChange &pending) {
            return pending.change == Change::desktop_clear;
        });
        int64_t last_due = clock_of(edited);
        for (const PendingChange &pending : pending_) last_due = std::max(last_due, pending.due_us);
        advance_to(edited, last_due);
    });
    if (traced_) trace(lidgate_sim::exit_line(owned_objects, open_transactions));
    flush_trace();
}

}  // namespace sim

namespace lidgate_sim {

void use_in_memory_world(const nlohmann::json &world) {
    const sim::InsidePlatform inside;
    sim::Session::instance().use_in_memory_world(world);
}

int platform_call_depth() { return sim::platform_call_depth; }

nlohmann::json default_world() { return sim::default_world(); }

std::string session_lock_path(const std::string &world_path, std::string_view name) {
    return world_path + "." + std::string(name) + ".lock";
}

}  // namespace lidgate_sim
