#include "session.h"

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

void show_change(json &world, const PendingChange &change) {
    const json *display = find_display(world, change.display);
    if (display == nullptr) return;
    switch (change.kind) {
        case ChangeKind::enable:
            if (!never_shows(*display, "enable")) show_enable(world, change.display);
            return;
        case ChangeKind::disable:
            if (!never_shows(*display, "disable")) show_disable(world, change.display);
            return;
        case ChangeKind::desktop_clear:
            show_desktop_clear(world, change.display, getpid());
            return;
    }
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
    world_path_ = world_path_from_environment();
    if (const char *trace = std::getenv("LIDGATE_SIM_TRACE"); trace != nullptr && *trace != '\0') {
        make_parent_directories(trace);
        trace_descriptor_ = open_high(trace, O_WRONLY | O_CREAT | O_APPEND);
        if (trace_descriptor_ < 0) {
            unusable_world(std::string("cannot open the trace ") + trace + ": " + std::strerror(errno));
        }
    }
    {
        WorldLock lock(world_path_);
        world = load_world(world_path_);
        known_ = identity_of(world_path_);
    }
    std::atexit(finish_session);
}

void Session::use_in_memory_world(const json &initial) {
    started_ = true;
    world_path_.clear();
    world = initial;
    complete_world(world);
    check_world(world);
    apply_due_events(world, clock_of(world));
    calls_.clear();
    pending_.clear();
    owned_objects = 0;
    open_transactions = 0;
}

const json *Session::fault(const char *call) {
    const int64_t nth = ++calls_[call];
    const json &faults = world["faults"];
    if (faults.empty()) return nullptr;
    for (const json &fault : faults) {
        if (fault["call"] != call) continue;
        if (!fault.contains("nth") || fault["nth"].get<int64_t>() == nth) return &fault;
    }
    return nullptr;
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
            show_change(edited, change);
        }
    }
    edited["clock_us"] = std::max(clock_of(edited), target_us);
}

std::optional<Session::FileIdentity> Session::identity_of(const std::string &path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino, status.st_size,
                        int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec};
}

void Session::refresh() {
    if (known_ && identity_of(world_path_) == known_) return;
    // The clock is this process's to move: what others wrote cannot set it back.
    const int64_t own_clock = clock_of(world);
    world = load_world(world_path_);
    world["clock_us"] = std::max(clock_of(world), own_clock);
    known_ = identity_of(world_path_);
}

void Session::change(const std::function<void(json &)> &edit) {
    if (world_path_.empty()) {
        edit(world);
        return;
    }
    WorldLock lock(world_path_);
    refresh();
    edit(world);
    store_world(world_path_, world);
    known_ = identity_of(world_path_);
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
    const bool quiet = world_path_.empty() || (identity_of(world_path_) == known_ && !falls_due(target));
    if (quiet) {
        advance_to(world, target);
        return;
    }
    change([&](json &edited) { advance_to(edited, std::max(clock_of(edited), target)); });
}

void Session::schedule(ChangeKind kind, uint32_t display, int64_t delay_us) {
    pending_.push_back({clock_of(world) + delay_us, kind, display});
    // A change without delay shows before the next query.
    if (delay_us == 0) change([&](json &edited) { advance_to(edited, clock_of(edited)); });
}

void Session::finish() {
    if (world_path_.empty() && trace_descriptor_ < 0) return;
    change([&](json &edited) {
        undo_configurations_of(edited, getpid());
        std::erase_if(pending_, [](const PendingChange &change) {
            return change.kind == ChangeKind::desktop_clear;
        });
        int64_t last_due = clock_of(edited);
        for (const PendingChange &change : pending_) last_due = std::max(last_due, change.due_us);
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

}  // namespace lidgate_sim

namespace lidgate_sim {

nlohmann::json default_world() { return sim::default_world(); }

}  // namespace lidgate_sim
