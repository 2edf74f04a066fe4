// The simulated platform as one process sees it: the world it loaded, the calls it
// made (trace, fault counts), what it holds (objects, transactions) and the changes
// it completed that have not shown yet.
#pragma once

#include "world.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

namespace sim {

enum class ChangeKind { enable, disable, desktop_clear };

struct PendingChange {
    int64_t due_us;
    ChangeKind kind;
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
    const json *fault(const char *call);

    void trace(const std::string &line);
    // Writes out the trace lines kept so far.
    void flush_trace();

    // Runs `edit` on the freshest world and shares the result with other processes.
    void change(const std::function<void(json &)> &edit);

    // Lets virtual time pass: the clock moves on and whatever falls due shows.
    void pause(int64_t microseconds);

    // A change completed now that shows after `delay_us`.
    void schedule(ChangeKind kind, uint32_t display, int64_t delay_us);

    // The normal exit path: undoes this process's application-only configuration,
    // shows every pending change and ends the trace.
    void finish();

    void use_in_memory_world(const json &initial);

    json world;
    long owned_objects = 0;      // CoreFoundation and IOKit references the tool holds
    long open_transactions = 0;

private:
    Session() = default;
    void start();
    void advance_to(json &world, int64_t target_us);
    bool falls_due(int64_t target_us) const;
    // Takes over what other processes wrote since this one last read or wrote the
    // file; the file is read again only when it was replaced. Call with the lock held.
    void refresh();

    struct FileIdentity {
        dev_t device;
        ino_t inode;
        off_t size;
        int64_t modified_ns;
        bool operator==(const FileIdentity &) const = default;
    };
    static std::optional<FileIdentity> identity_of(const std::string &path);

    bool started_ = false;
    bool traced_ = false;
    std::string world_path_;
    int trace_descriptor_ = -1;
    std::string trace_buffer_;
    std::unordered_map<std::string_view, int64_t> calls_;  // keyed by the callers' literals
    std::vector<PendingChange> pending_;
    std::optional<FileIdentity> known_;
};

}  // namespace sim
