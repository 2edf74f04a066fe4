/*
 * Builds each log line as plain text or as a JSON object and flushes it. The printf-style entry
 * points hand their arguments to write_line, while log_hook_line takes finished bytes and writes
 * them itself; in JSON mode both end in write_json_line. The shared settings choose the form and
 * supply the panel for notes, so start_log and set_log_panel affect only the lines written after
 * them.
 */
#include "watch/log.h"

#include "observe/json_output.h"
#include "platform/system.h"

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace {

// Room for one line's words; a longer line is cut short there.
constexpr size_t kLineTextSize = 1024;

struct LogSettings {
    bool json;
    CGDirectDisplayID panel;
};

LogSettings settings = {false, 0};

// What a line is about, for its JSON object.
struct LineTag {
    const char *event;          // "note", "hook", or an outcome's word
    const char *action;         // null: none
    CGDirectDisplayID panel;    // 0: none
    const char *monitor;        // null or empty: none
};

// Null and empty text both become a bare null; a time that could not be formatted arrives here as
// an empty string.
void write_json_string(FILE *stream, const char *text) {
    if (text == nullptr || text[0] == '\0') {
        std::fputs("null", stream);
        return;
    }
    std::fputc('"', stream);
    write_json_characters(stream, text, std::strlen(text));
    std::fputc('"', stream);
}

// Every key is written even without a value, so all lines carry the same fields. The message goes
// by length and needs no terminator; an empty one stays an empty string, not null.
void write_json_line(FILE *stream, const char *time, const LineTag &tag, const char *message, size_t length) {
    std::fputs("{\"time\":", stream);
    write_json_string(stream, time);
    std::fputs(",\"event\":", stream);
    write_json_string(stream, tag.event);
    std::fputs(",\"action\":", stream);
    write_json_string(stream, tag.action);
    if (tag.panel != 0) {
        std::fprintf(stream, ",\"panel\":%u", tag.panel);
    } else {
        std::fputs(",\"panel\":null", stream);
    }
    std::fputs(",\"monitor\":", stream);
    write_json_string(stream, tag.monitor);
    std::fputs(",\"message\":\"", stream);
    write_json_characters(stream, message, length);
    std::fputs("\"}\n", stream);
}

// One line: the time, then the words, as text or as JSON; the time it was written
// into `time_told` when that is given.
__attribute__((format(printf, 4, 0))) void write_line(FILE *stream, const LineTag &tag, char *time_told,
                                                       const char *format, va_list arguments) {
    char now[kLocalTimeTextSize];
    if (!format_local_time(now)) now[0] = '\0';
    // Copies the whole buffer, so time_told must have room for kLocalTimeTextSize bytes, as
    // Outcome::time does.
    if (time_told != nullptr) std::memcpy(time_told, now, sizeof now);
    if (settings.json) {
        char message[kLineTextSize];
        const int length = std::vsnprintf(message, sizeof message, format, arguments);
        // vsnprintf returns the length the full text needs, not what fitted: 1500 keeps 1023
        // bytes, 200 keeps 200, and a negative result keeps none.
        const size_t kept = length < 0 ? 0 : static_cast<size_t>(length) < sizeof message ? static_cast<size_t>(length)
                                                                                           : sizeof message - 1;
        write_json_line(stream, now, tag, message, kept);
    } else {
        // Text goes straight to the stream, so the kLineTextSize limit does not apply here.
        std::fprintf(stream, "%s ", now);
        std::vfprintf(stream, format, arguments);
        std::fputc('\n', stream);
    }
    std::fflush(stream);
}

LineTag note_tag() { return {"note", nullptr, settings.panel, nullptr}; }

}  // namespace


void start_log(bool json) { settings.json = json; }

void set_log_panel(CGDirectDisplayID panel) { settings.panel = panel; }

void log_line(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line(stdout, note_tag(), nullptr, format, arguments);
    va_end(arguments);
}

void log_failure(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_line(stderr, note_tag(), nullptr, format, arguments);
    va_end(arguments);
}

// Panel and monitor come from the outcome, not the settings. The call fills outcome.time, so it
// must come before the outcome goes to a hook that needs the time.
void log_outcome(Outcome &outcome, const char *format, ...) {
    const LineTag tag = {outcome_word(outcome.kind), action_word(outcome.action), outcome.panel, outcome.monitor.text};
    va_list arguments;
    va_start(arguments, format);
    write_line(stdout, tag, outcome.time, format, arguments);
    va_end(arguments);
}

// The text is never used as a format, so a percent sign prints as it is. The stamp is the moment
// of writing; outcome.time is left alone.
void log_hook_line(const Outcome &outcome, const char *text, size_t length) {
    char now[kLocalTimeTextSize];
    if (!format_local_time(now)) now[0] = '\0';
    if (settings.json) {
        write_json_line(stdout, now, {"hook", action_word(outcome.action), outcome.panel, outcome.monitor.text}, text,
                        length);
    } else {
        std::fprintf(stdout, "%s hook: ", now);
        std::fwrite(text, 1, length, stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

// The names are literals, so nobody frees them; a caller must handle null before printing one with
// %s.
const char *signal_name(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGKILL: return "SIGKILL";
        case SIGABRT: return "SIGABRT";
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGPIPE: return "SIGPIPE";
        default: return nullptr;
    }
}
