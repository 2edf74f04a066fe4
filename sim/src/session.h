// The simulated platform as one process sees it: the world it loaded, the calls it
// made (trace, fault counts), what it holds (objects, transactions) and the changes
// it completed that have not shown yet.
#pragma once

#include "world_effects.h"
#include "world_file.h"

#include "lidgate_sim/calls.h"

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace sim {

struct PendingChange {
    int64_t due_us;
    Change change;
    uint32_t display;
};

// What a pause met besides the passing of time: a signal event it reached, which
// the caller delivers once its trace line is written.
struct PauseEnd {
    int signal = 0;            // the signal to send this process, or 0
    bool interrupted = false;  // it ends the pause early, as it would end a real usleep
    bool stopped = false;      // a run-loop wait's stop ended it (below)
    bool sleep_reached = false;  // it ended where the system is about to sleep
    json command;              // a person's command it reached, run before the pause goes on; null: none
};

// What ends a run-loop wait besides its timeout and a signal: a change that the
// process is to be told of, as soon as it shows, and a system sleep that it is to be
// told of before the system sleeps.
struct WaitStops {
    std::function<bool(const json &world)> announces;
    bool before_system_sleep = false;
};

// Held for as long as a platform call runs, nested calls included: what happens
// meanwhile is the simulator's work, which may allocate as an operating system does,
// and not the tool's. Every entry point of the platform holds one.
class InsidePlatform {
public:
    InsidePlatform();
    ~InsidePlatform();
    InsidePlatform(const InsidePlatform &) = delete;
    InsidePlatform &operator=(const InsidePlatform &) = delete;
};

// Held while the platform calls back into the tool (a run loop's callout): what the
// tool does meanwhile is its own work again.
class InsideTool {
public:
    InsideTool();
    ~InsideTool();
    InsideTool(const InsideTool &) = delete;
    InsideTool &operator=(const InsideTool &) = delete;

private:
    int depth_;
};

class Session {
public:
    // The process's session, started (world loaded, exit handler registered) on the
    // first platform call.
    static Session &get();
    // The same session without starting it.
    static Session &instance();

    // Counts a call of `call`; the fault that makes this call fail, if any.
    const json *fault(const lidgate_sim::PlatformCall &call);
    // Records that `fault` made a call fail, for its count in the file.
    void fired(const json &fault);

    void trace(const std::string &line);
    // Writes out the trace lines kept so far.
    void flush_trace();

    // Runs `edit` on the freshest world and shares the result with other processes.
    void change(const std::function<void(json &)> &edit);

    // Lets virtual time pass: the clock moves on and whatever falls due shows. At a
    // real pace the pause also takes its length in real time, unless the caller has
    // already waited that long for real.
    PauseEnd pause(int64_t microseconds, bool waited_in_real_time = false);

    // A pause inside a run-loop wait: as pause, but `stops` may end it early, and it
    // never takes real time (the wait does that itself, watching its sources).
    PauseEnd wait(int64_t microseconds, const WaitStops &stops);

    // Takes over the edits other processes made to the world since this one last
    // read it.
    void refresh();

    // When the next event or change of this process's falls due; INT64_MAX: none.
    int64_t next_due_us() const;

    // Sends this process the signal a pause met, as a user or launchd would.
    void deliver(const PauseEnd &end);

    // Around a child process of the tool: before it starts, this process's clock
    // reaches the file; `start` runs with the world locked and the trace is written
    // out before the lock is let go, so that the child's first call comes after
    // everything this process traced; after the child has ended, this process takes
    // the world over where the child left it.
    void before_child();
    void start_child(const std::function<void()> &start);
    void after_child();

    // A change completed now that shows after `delay_us`.
    void schedule(Change change, uint32_t display, int64_t delay_us);

    // The normal exit path: undoes this process's application-only configuration,
    // shows every pending change and ends the trace.
    void finish();

    void use_in_memory_world(const json &initial);

    // The world file this process shares; empty for a world held in memory.
    const std::string &world_path() const { return file_.path(); }
    // Whether a tool process started this one (an action of the watch).
    bool started_by_tool() const { return started_by_tool_; }

    json world;
    long owned_objects = 0;      // CoreFoundation and IOKit references the tool holds
    long open_transactions = 0;
    long unanswered_power_changes = 0;  // can-sleep and will-sleep messages never allowed
    long enabled_behind_lid = 0;        // enables of a built-in display made while the lid was closed

private:
    Session() = default;
    void start();
    // Moves `world` on to `target_us`, applying what falls due in order. Outside a
    // pause only set events and the tool's own changes apply.
    PauseEnd advance_to(json &world, int64_t target_us, bool in_pause, const WaitStops *stops = nullptr);
    // A "record" event: the record beside the world file deleted (null) or replaced by
    // this text, as a person does it. A world held only in memory has none.
    void edit_change_record(const json &text) const;
    // The pause's own part of advance_to: the file read, moved on and written as needed.
    PauseEnd advance_in_pause(int64_t target_us, const WaitStops *stops);
    // A person's command that a pause reached: the tool with `words` as its arguments,
    // a process of its own that shares the world and the journal (not the trace), run
    // to its end while this one waits, as a person's command runs between two looks of
    // a process that sleeps. How it ended goes into the world's "ran", with its time.
    void run_by_hand(const json &words);
    bool falls_due(int64_t target_us) const;
    void remember_next_event();
    // Appends the displays' state at `at_us` to the journal, if one is kept and the
    // state is not the one this process wrote last.
    void journal(const json &world, int64_t at_us);
    // Adds the faults that fired since the file was last written to their "fired"
    // counts; true when any had.
    bool note_fired_faults(json &world);

    bool started_ = false;
    bool traced_ = false;
    SharedWorld file_;
    int trace_descriptor_ = -1;
    std::string trace_buffer_;
    bool started_by_tool_ = false;  // a tool process started this one: signal events are its parent's
    int64_t next_event_us_ = INT64_MAX;  // the earliest event a pause of this process applies
    int journal_descriptor_ = -1;
    std::string journaled_;  // the state this process last wrote to the journal
    bool system_asleep_ = false;
    int64_t calls_[std::size(lidgate_sim::kPlatformCalls)] = {};  // by row of the table
    std::vector<PendingChange> pending_;
    std::vector<json> fired_;  // the faults that fired, as the world gave them
};

// Runs a person's command, the tool with `words` as its arguments, to its end, and
// says how it ended ("status", "signal" or "error", and "output", its first line). The
// part of the simulator that starts processes defines it; without that part (in
// lidgate-sim) a "run" event cannot apply.
json run_for_a_person(const json &words);

}  // namespace sim
