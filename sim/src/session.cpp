#include "session.h"

#include "fatal.h"

#include "lidgate_sim/session.h"
#include "lidgate_sim/trace_format.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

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

bool is_set_event(const json &event) { return kind_of_event(event) == EventKind::set; }
// What a process started by a tool process applies: signals and a person's commands
// are for the process at the top.
bool is_own_event(const json &event) {
    const EventKind kind = kind_of_event(event);
    return kind != EventKind::signal && kind != EventKind::command && kind != EventKind::record;
}
bool is_any_event(const json &) { return true; }

// Whether a signal sent now would end a usleep: it is neither blocked nor ignored.
// (With no handler at all it ends the process, and the pause with it.)
bool ends_a_pause(int signal) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return sigismember(&blocked, signal) == 0 && action.sa_handler != SIG_IGN;
}

// Sleeps for real, as long as asked or until a signal comes.
void sleep_for_real(int64_t microseconds) {
    if (microseconds <= 0) return;
    const timespec length = {static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    nanosleep(&length, nullptr);
}

// The compact state of the session a journal line holds, apart from its time.
json journal_state(const json &world, bool system_asleep) {
    json displays = json::array();
    for (const json &display : world["displays"]) {
        displays.push_back({{"id", display["id"]},
                            {"online", raw_answer(display, "online")},
                            {"active", raw_answer(display, "active")},
                            {"asleep", raw_answer(display, "asleep")},
                            {"mirrors", display["mirrors"]},
                            {"listed", display["listed"]},
                            {"brightness", display["brightness"]},
                            {"backlight", backlight_power_of(world, display)}});
    }
    return {{"system_asleep", system_asleep}, {"lid", world["lid"]}, {"displays", displays}};
}

}  // namespace

InsidePlatform::InsidePlatform() { ++platform_call_depth; }
InsidePlatform::~InsidePlatform() { --platform_call_depth; }

InsideTool::InsideTool() : depth_(platform_call_depth) { platform_call_depth = 0; }
InsideTool::~InsideTool() { platform_call_depth = depth_; }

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
    if (const char *journal = std::getenv("LIDGATE_SIM_JOURNAL"); journal != nullptr && *journal != '\0') {
        make_parent_directories(journal);
        journal_descriptor_ = open_high(journal, O_WRONLY | O_CREAT | O_APPEND);
        if (journal_descriptor_ < 0) {
            unusable_world(std::string("cannot open the journal ") + journal + ": " + std::strerror(errno));
        }
    }
    const char *parent = std::getenv("LIDGATE_SIM_STARTED_BY");
    started_by_tool_ = parent != nullptr && *parent != '\0';
    world = file_.open(world_path_from_environment());
    remember_next_event();
    journal(world, clock_of(world));
    std::atexit(finish_session);
}

void Session::use_in_memory_world(const json &initial) {
    started_ = true;
    file_ = SharedWorld();
    world = initial;
    complete_world(world);
    check_world(world);
    apply_due_events(world, clock_of(world));
    remember_next_event();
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

PauseEnd Session::advance_to(json &edited, int64_t target_us, bool in_pause, const WaitStops *stops) {
    PauseEnd end;
    bool (*eligible)(const json &) = !in_pause ? is_set_event : started_by_tool_ ? is_own_event : is_any_event;
    int64_t now = clock_of(edited);
    for (;;) {
        const std::optional<size_t> next_event = next_due_event(edited, target_us, eligible);
        const int64_t event_at = next_event ? edited["events"][*next_event]["at_us"].get<int64_t>() : INT64_MAX;
        auto next_change = std::min_element(
            pending_.begin(), pending_.end(),
            [](const PendingChange &a, const PendingChange &b) { return a.due_us < b.due_us; });
        const int64_t change_due = next_change == pending_.end() ? INT64_MAX : next_change->due_us;
        if (std::min(event_at, change_due) > target_us) break;
        if (event_at <= change_due && stops != nullptr && stops->before_system_sleep &&
            kind_of_event(edited["events"][*next_event]) == EventKind::system_sleep) {
            // Left in the file: it applies once the process has been told.
            now = std::max(now, event_at);
            end.sleep_reached = true;
            target_us = now;
            break;
        }
        if (event_at <= change_due) {
            const json event = edited["events"][*next_event];
            edited["events"].erase(*next_event);
            // Whatever falls inside a sleep of the system happens at the wake.
            now = std::max(now, event_at);
            switch (kind_of_event(event)) {
                case EventKind::set:
                    apply_set_event(edited, event, now);
                    complete_world(edited);
                    check_world(edited);
                    break;
                case EventKind::system_sleep:
                    system_asleep_ = true;
                    journal(edited, now);
                    system_asleep_ = false;
                    now += event["sleep_us"].get<int64_t>();
                    // The uptime clock stands still while the system sleeps.
                    edited["slept_us"] = slept_of(edited) + event["sleep_us"].get<int64_t>();
                    target_us = std::max(target_us, now);
                    break;
                case EventKind::signal:
                    // One signal per pause; another one due waits for the next.
                    end.signal = signal_of_event(event);
                    end.interrupted = ends_a_pause(end.signal);
                    eligible = end.interrupted ? is_set_event : is_own_event;
                    if (end.interrupted) target_us = now;
                    break;
                case EventKind::command:
                    // It runs once the world is written; the pause goes on after it.
                    end.command = event["run"];
                    target_us = now;
                    break;
                case EventKind::record:
                    // A person deleting or editing the record of what lidgate changed.
                    edit_change_record(event["record"]);
                    break;
            }
        } else {
            const PendingChange change = *next_change;
            pending_.erase(next_change);
            now = std::max(now, change_due);
            show_delayed(edited, change.change, change.display, getpid(), now);
        }
        journal(edited, now);
        if (!end.command.is_null()) break;
        if (stops != nullptr && stops->announces && !end.interrupted && stops->announces(edited)) {
            end.stopped = true;
            target_us = now;
            break;
        }
    }
    edited["clock_us"] = std::max(clock_of(edited), target_us);
    return end;
}

void Session::change(const std::function<void(json &)> &edit) {
    if (!file_.is_open()) {
        edit(world);
    } else {
        file_.edit(world, edit, [this](json &edited) { return note_fired_faults(edited); });
    }
    remember_next_event();
    journal(world, clock_of(world));
}

void Session::remember_next_event() {
    next_event_us_ = INT64_MAX;
    for (const json &event : world["events"]) {
        if (started_by_tool_ && !is_own_event(event)) continue;
        next_event_us_ = std::min(next_event_us_, event["at_us"].get<int64_t>());
    }
}

void Session::edit_change_record(const json &text) const {
    if (world_path().empty()) return;
    const std::string path = lidgate_sim::change_record_path(world_path());
    if (text.is_null()) {
        unlink(path.c_str());
        return;
    }
    const std::string aside = path + ".edited";
    const std::string contents = text.get<std::string>();
    const int descriptor = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) return;
    const bool written = write(descriptor, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    close(descriptor);
    if (!written || rename(aside.c_str(), path.c_str()) != 0) unlink(aside.c_str());
}

bool Session::falls_due(int64_t target_us) const {
    if (next_event_us_ <= target_us) return true;
    return std::any_of(pending_.begin(), pending_.end(),
                       [target_us](const PendingChange &change) { return change.due_us <= target_us; });
}

int64_t Session::next_due_us() const {
    int64_t due = next_event_us_;
    for (const PendingChange &change : pending_) due = std::min(due, change.due_us);
    return due;
}

PauseEnd Session::advance_in_pause(int64_t target_us, const WaitStops *stops) {
    PauseEnd end;
    if (!file_.is_open()) {
        end = advance_to(world, target_us, true, stops);
        remember_next_event();
    } else if (!file_.replaced() && !falls_due(target_us)) {
        // A pause in which nothing shows and nobody else wrote moves only this
        // process's clock, which reaches the file with the next write.
        advance_to(world, target_us, true, stops);
    } else {
        change([&](json &edited) { end = advance_to(edited, std::max(clock_of(edited), target_us), true, stops); });
    }
    return end;
}

// Replaced by the definition of the part that starts processes, where it is linked.
__attribute__((weak)) json run_for_a_person(const json &) {
    unusable_world("a \"run\" event cannot apply in this program");
}

void Session::run_by_hand(const json &words) {
    const int64_t at_us = clock_of(world);
    flush_trace();
    json ran = run_for_a_person(words);
    ran["at_us"] = at_us;
    ran["run"] = words;
    change([&](json &edited) {
        ran["end_us"] = clock_of(edited);
        edited["ran"].push_back(ran);
    });
}

PauseEnd Session::pause(int64_t microseconds, bool waited_in_real_time) {
    const int64_t started = clock_of(world);
    const int64_t target = started + microseconds;
    PauseEnd end = advance_in_pause(target, nullptr);
    while (!end.command.is_null()) {
        run_by_hand(end.command);
        end = advance_in_pause(std::max(target, clock_of(world)), nullptr);
    }
    if (!waited_in_real_time && paces_in_real_time(world)) {
        sleep_for_real(clock_of(world) - started);
        // Someone watching may have changed the world meanwhile.
        if (file_.is_open() && file_.replaced()) change([](json &) {});
    }
    return end;
}

PauseEnd Session::wait(int64_t microseconds, const WaitStops &stops) {
    PauseEnd end = advance_in_pause(clock_of(world) + microseconds, &stops);
    if (!end.command.is_null()) {
        // What the command changed is for the wait's caller to announce.
        run_by_hand(end.command);
        end.command = nullptr;
        end.stopped = true;
    }
    return end;
}

void Session::refresh() {
    if (file_.is_open() && file_.replaced()) change([](json &) {});
}

void Session::deliver(const PauseEnd &end) {
    if (end.signal == 0) return;
    // Everything so far is on record before the signal may end the process.
    flush_trace();
    kill(getpid(), end.signal);
}

void Session::before_child() { change([](json &) {}); }

void Session::start_child(const std::function<void()> &start) {
    // The child's first call waits for the world's lock, and so for this trace.
    std::optional<WorldLock> lock;
    if (file_.is_open()) lock.emplace(file_.path());
    start();
    flush_trace();
}

void Session::after_child() {
    if (file_.is_open() && file_.replaced()) change([](json &) {});
}

void Session::journal(const json &state_of, int64_t at_us) {
    if (journal_descriptor_ < 0) return;
    json line = journal_state(state_of, system_asleep_);
    std::string state = line.dump();
    if (state == journaled_) return;
    journaled_ = std::move(state);
    line["clock_us"] = at_us;
    const std::string text = line.dump() + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(journal_descriptor_, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) unusable_world(std::string("cannot write the journal: ") + std::strerror(errno));
        done += static_cast<size_t>(wrote);
    }
}

void Session::schedule(Change change_kind, uint32_t display, int64_t delay_us) {
    pending_.push_back({clock_of(world) + delay_us, change_kind, display});
    // A change without delay shows before the next query.
    if (delay_us == 0) change([&](json &edited) { advance_to(edited, clock_of(edited), false); });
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
        advance_to(edited, last_due, false);
    });
    if (traced_) {
        std::string line = lidgate_sim::exit_line(owned_objects, open_transactions);
        if (unanswered_power_changes > 0) line += " unanswered_power_changes=" + std::to_string(unanswered_power_changes);
        if (enabled_behind_lid > 0) line += " enabled_behind_lid=" + std::to_string(enabled_behind_lid);
        trace(line);
    }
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

std::string change_record_path(const std::string &world_path) { return world_path + ".state"; }

}  // namespace lidgate_sim
