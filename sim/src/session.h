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

    // Lets virtual time pass: the clock moves on and whatever falls due shows.
    void pause(int64_t microseconds);

    // A change completed now that shows after `delay_us`.
    void schedule(Change change, uint32_t display, int64_t delay_us);

    // The normal exit path: undoes this process's application-only configuration,
    // shows every pending change and ends the trace.
    void finish();

    void use_in_memory_world(const json &initial);

    // The world file this process shares; empty for a world held in memory.
    const std::string &world_path() const { return file_.path(); }

    json world;
    long owned_objects = 0;      // CoreFoundation and IOKit references the tool holds
    long open_transactions = 0;

private:
    Session() = default;
    void start();
    void advance_to(json &world, int64_t target_us);
    bool falls_due(int64_t target_us) const;
    // Adds the faults that fired since the file was last written to their "fired"
    // counts; true when any had.
    bool note_fired_faults(json &world);

    bool started_ = false;
    bool traced_ = false;
    SharedWorld file_;
    int trace_descriptor_ = -1;
    std::string trace_buffer_;
    int64_t calls_[std::size(lidgate_sim::kPlatformCalls)] = {};  // by row of the table
    std::vector<PendingChange> pending_;
    std::vector<json> fired_;  // the faults that fired, as the world gave them
};

}  // namespace sim
