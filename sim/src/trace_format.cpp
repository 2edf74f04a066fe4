/*
 * Builds the text of a trace: one line for each platform call, in the form call(arguments) ->
 * result, and the counts that close it. Both trace_line overloads go through joined_line, so a
 * fixed argument list and a computed one get the same punctuation. The other functions turn codes,
 * display IDs and levels into the text that stands as a result or an argument.
 */
#include "lidgate_sim/trace_format.h"

#include <charconv>

namespace lidgate_sim {

TraceArgument::TraceArgument(float level) : text(level_text(level)) {}

// The shortest decimal text that reads back as the same float, whatever the locale: 0.1f gives
// "0.1". to_chars writes no closing zero byte, so the length comes from result.ptr.
std::string level_text(float level) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, level);
    return std::string(buffer, result.ptr);
}

namespace {

template <typename Arguments>
std::string joined_line(std::string_view call, const Arguments &arguments, std::string_view result) {
    std::string line(call);
    line += '(';
    bool first = true;
    for (const TraceArgument &argument : arguments) {
        if (!first) line += ", ";
        line += argument.text;
        first = false;
    }
    line += ") -> ";
    line += result;
    return line;
}

}  // namespace

std::string trace_line(std::string_view call, std::initializer_list<TraceArgument> arguments,
                       std::string_view result) {
    return joined_line(call, arguments, result);
}

std::string trace_line(std::string_view call, const std::vector<TraceArgument> &arguments, std::string_view result) {
    return joined_line(call, arguments, result);
}

// The list appears only with code 0: IDs 1 and 2 give "0 [1, 2]", no IDs give "0 []", and code
// 1001 gives just "1001".
std::string display_list_result(int32_t code, const std::vector<uint32_t> &ids) {
    std::string result = std::to_string(code);
    if (code == 0) {
        result += " [";
        for (size_t index = 0; index < ids.size(); ++index) {
            if (index > 0) result += ", ";
            result += std::to_string(ids[index]);
        }
        result += ']';
    }
    return result;
}

std::string display_list_line(uint32_t capacity, int32_t code, const std::vector<uint32_t> &ids) {
    return trace_line("SLSGetDisplayList", {capacity}, display_list_result(code, ids));
}

// A level of 0 or below, or NaN, fails the comparison and is left out: builtin 2 with 0.5 gives
// "builtin 2 level 0.5", and 0 with 0 gives "none".
std::string change_record_text(uint32_t builtin, float level) {
    std::string text;
    if (builtin != 0) text = "builtin " + std::to_string(builtin);
    if (level > 0.0f) text += (text.empty() ? "level " : " level ") + level_text(level);
    return text.empty() ? "none" : text;
}

std::string exit_line(long live_objects, long open_transactions) {
    return "exit live_objects=" + std::to_string(live_objects) +
           " open_transactions=" + std::to_string(open_transactions);
}

}  // namespace lidgate_sim
