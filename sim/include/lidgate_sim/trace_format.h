// The simulator's trace: one line per platform call, "Name(arguments) -> result".
// Both the simulator and the tests that build expected traces write lines through
// these functions, so that the two can only agree.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lidgate_sim {

// An argument that names a display, a window, a level, an option or a mode.
struct TraceArgument {
    template <std::integral Integer>
    TraceArgument(Integer value) : text(std::to_string(value)) {}
    TraceArgument(float level);
    TraceArgument(std::string_view name) : text(name) {}  // a library or a function
    TraceArgument(const char *name) : text(name) {}
    std::string text;
};

// The shortest decimal text that reads back as the same 32-bit float: 0.5, 0.8, 0.1.
std::string level_text(float level);

std::string trace_line(std::string_view call, std::initializer_list<TraceArgument> arguments,
                       std::string_view result);
// The same for arguments counted only when the call is made: a command's words.
std::string trace_line(std::string_view call, const std::vector<TraceArgument> &arguments, std::string_view result);

// SLSGetDisplayList(capacity) -> code [id, id, ...]: the result, and the whole line.
std::string display_list_result(int32_t code, const std::vector<uint32_t> &ids);
std::string display_list_line(uint32_t capacity, int32_t code, const std::vector<uint32_t> &ids);

// A record of what lidgate changed as the trace shows it: "builtin 1 level 0.75", a
// fact it does not hold left out, "none" when it holds neither.
std::string change_record_text(uint32_t builtin, float level);

std::string exit_line(long live_objects, long open_transactions);

}  // namespace lidgate_sim
