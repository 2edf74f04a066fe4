// A platform call while the simulator answers it. Each entry point names its row of
// the table once; from the row it gets its fault and its trace line, so that the
// name a fault gives and the name the trace writes cannot drift apart.
#pragma once

#include "session.h"

#include "lidgate_sim/calls.h"
#include "lidgate_sim/trace_format.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using lidgate_sim::CallKind;
using lidgate_sim::PlatformCall;

// A row of the table, named in the code: a name the table lacks does not compile.
class CallName {
public:
    consteval CallName(const char *name) : row_(&row_named(name)) {}
    const PlatformCall &row() const { return *row_; }

private:
    static consteval const PlatformCall &row_named(std::string_view name) {
        const PlatformCall *row = lidgate_sim::find_platform_call(name);
        if (row == nullptr) throw "no platform call of this name in the table";
        return *row;
    }
    const PlatformCall *row_;
};

// Held for the whole of an entry point: the simulator is at work (InsidePlatform),
// the session is started, and this call is counted against the world's faults.
class Call {
public:
    explicit Call(CallName name);
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    Session &session() const { return session_; }
    std::string_view name() const { return row_.name; }

    // Whether a fault makes this call fail, and with what. Asking is what counts the
    // fault as fired: an entry point that never asks cannot pass for a faulted one.
    bool fails() const;
    int64_t failure() const;             // code and answer calls: the fault's result
    const json &failure_result() const;  // the fault's result as the world gives it

    // Writes the call's trace line: its name, these arguments, the result.
    void trace(std::initializer_list<lidgate_sim::TraceArgument> arguments, std::string_view result) const;
    void trace(const std::vector<lidgate_sim::TraceArgument> &arguments, std::string_view result) const;

private:
    InsidePlatform inside_;  // first: everything below is the simulator's own work
    const PlatformCall &row_;
    Session &session_;
    std::optional<json> fault_;  // a copy: an edit of the world may replace the original
    mutable bool fired_ = false;
};

}  // namespace sim
