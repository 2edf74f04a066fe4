/*
 * Ties a simulated call to its fault and its trace line. The constructor copies the session's
 * fault for the row, if there is one; fails() then tells the session once that it fired, after
 * which failure() or failure_result() reads its result.
 */
#include "calls.h"

namespace lidgate_sim {

// An object call fails by answering null, which is also what an unfaultable row gets here.
nlohmann::json usual_failure(const PlatformCall &call) {
    switch (call.kind) {
        case CallKind::code:
        case CallKind::answer: return call.failure;
        case CallKind::rect: return {0, 0, 0, 0};
        case CallKind::object:
        case CallKind::unfaultable: break;
    }
    return nullptr;
}

}  // namespace lidgate_sim

namespace sim {

Call::Call(CallName name) : row_(name.row()), session_(Session::get()) {
    if (const json *fault = session_.fault(row_)) fault_ = *fault;
}

bool Call::fails() const {
    if (!fault_) return false;
    // An entry point may ask more than once, and fired_ keeps the session from hearing of it
    // twice.
    if (!fired_) session_.fired(*fault_);
    fired_ = true;
    return true;
}

// Dereferences fault_ unchecked, so call it only after fails() has returned true.
int64_t Call::failure() const {
    // true and false read as 1 and 0
    const json &result = (*fault_)["result"];
    if (result.is_boolean()) return result.get<bool>() ? 1 : 0;
    if (result.is_number_unsigned()) return static_cast<int64_t>(result.get<uint64_t>());
    return result.get<int64_t>();
}

const json &Call::failure_result() const { return (*fault_)["result"]; }

void Call::trace(std::initializer_list<lidgate_sim::TraceArgument> arguments, std::string_view result) const {
    session_.trace(lidgate_sim::trace_line(row_.name, arguments, result));
}

void Call::trace(const std::vector<lidgate_sim::TraceArgument> &arguments, std::string_view result) const {
    session_.trace(lidgate_sim::trace_line(row_.name, arguments, result));
}

}  // namespace sim
