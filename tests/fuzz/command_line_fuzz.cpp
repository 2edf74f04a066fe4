// Fuzzes the command line: argument vectors go through the entry up to its first
// platform call. Before that point every way out must be an exit with status 0
// (help and the version only) or 1, and only a command that needs the window server may reach it.
// The platform's first door (loading SkyLight) and the C library's exit both jump
// back here, so that one process can try millions of command lines.
#include "cli/entry.h"
#include "platform/change_record.h"
#include "platform/posix_services.h"
#include "platform/system.h"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxWords = 12;

enum Landing { kRunning = 0, kExited = 1, kReachedPlatform = 2 };

std::jmp_buf back_to_fuzzer;
bool armed = false;  // only the tool's exits are caught, not the fuzzer's own
int exit_status = -1;

[[noreturn]] void land(Landing landing) {
    armed = false;
    std::longjmp(back_to_fuzzer, landing);
}

bool answers_without_the_platform(const std::vector<std::string> &words) {
    return words.size() == 1 && (words[0] == "--help" || words[0] == "-h" || words[0] == "--version");
}

// A monitor as "list" names it, read here on its own terms: three capital letters or
// 0x and eight hexadecimal digits, then up to two unsigned 32-bit decimals after colons.
bool is_decimal_32(std::string_view text) {
    if (text.empty()) return false;
    unsigned long long value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return false;
        value = value * 10 + static_cast<unsigned long long>(digit - '0');
        if (value > 0xFFFFFFFFULL) return false;
    }
    return true;
}

bool is_monitor_name(std::string_view text) {
    const size_t colon = text.find(':');
    const std::string_view maker = text.substr(0, colon);
    const bool letters = maker.size() == 3 && std::all_of(maker.begin(), maker.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool number = maker.size() == 10 && maker.substr(0, 2) == "0x" &&
                        std::all_of(maker.begin() + 2, maker.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (!letters && !number) return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view rest = text.substr(colon + 1);
    const size_t second = rest.find(':');
    if (!is_decimal_32(rest.substr(0, second))) return false;
    return second == std::string_view::npos || is_decimal_32(rest.substr(second + 1));
}

// Plain decimal seconds, as the tool and the login agent's script take them: digits,
// then optionally a dot and digits.
bool is_plain_decimal(const std::string &text) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "1" : text.substr(dot + 1);
    const auto digits = [](const std::string &part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    };
    return digits(whole) && digits(fraction);
}

bool is_settle_time(const std::string &text) {
    if (!is_plain_decimal(text)) return false;
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && seconds >= 0.5 && seconds <= 60;
}

// "watch" and its options: --service, --force, --quiet, --json, --settle and --exec
// (any command) once each, --only and --ignore up to eight times each, in any order.
bool is_watch(const std::vector<std::string> &words) {
    bool service = false, force = false, quiet = false, settle = false, json = false, exec = false;
    int only = 0, ignore = 0;
    for (size_t index = 1; index < words.size(); ++index) {
        const std::string &word = words[index];
        bool *flag = word == "--service" ? &service : word == "--force" ? &force : word == "--quiet" ? &quiet : nullptr;
        if (flag != nullptr) {
            if (*flag) return false;
            *flag = true;
            continue;
        }
        if (word == "--json" && !json) {
            json = true;
            continue;
        }
        if (index + 1 >= words.size()) return false;
        const std::string &value = words[++index];
        if (word == "--settle" && !settle && is_settle_time(value)) {
            settle = true;
        } else if (word == "--exec" && !exec) {
            exec = true;
        } else if (word == "--only" && ++only <= 8 && is_monitor_name(value)) {
        } else if (word == "--ignore" && ++ignore <= 8 && is_monitor_name(value)) {
        } else {
            return false;
        }
    }
    return true;
}

// "events", with "--json" at most once.
bool is_events(const std::vector<std::string> &words) {
    return words[0] == "events" && (words.size() == 1 || (words.size() == 2 && words[1] == "--json"));
}

// The forms that get past the command line to the window server.
bool needs_the_platform(const std::vector<std::string> &words) {
    if (words.empty()) return false;
    const std::string_view command = words[0];
    if (command == "watch") return is_watch(words);
    if (command == "events") return is_events(words);
    if (words.size() == 2 && (command == "enable" || command == "disable")) return true;
    if (command == "--recover") return words.size() >= 2;
    if (command == "toggle") return words.size() == 1;  // it takes no options
    return command == "status" || command == "verify" || command == "brightness" || command == "dim" ||
           command == "off" || command == "on" || command == "--hold-off" || command == "list" ||
           command == "doctor";
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (!armed) __real_exit(status);
    exit_status = status;
    land(kExited);
}

// The hold's first platform call is the one that catches termination signals.
void catch_termination_signals() { land(kReachedPlatform); }
void *open_library(const char *) { land(kReachedPlatform); }
// The doctor's first look is at which Mac this is.
bool read_os_version(char (&)[kSystemTextSize]) { land(kReachedPlatform); }
bool read_model_identifier(char (&)[kSystemTextSize]) { std::abort(); }
OwnCommandExit run_system_program(const char *, const char *const *, char *, size_t) { std::abort(); }
int start_system_program(const char *, const char *const *, pid_t *) { std::abort(); }
bool system_program_ended(pid_t) { std::abort(); }
void end_system_program(pid_t) { std::abort(); }
bool login_agent_installed(const char *) { std::abort(); }
void *find_function(void *, const char *) { std::abort(); }
void pause_microseconds(useconds_t) { std::abort(); }
int register_exit_handler(void (*)()) { std::abort(); }
int poll_standard_input(int) { std::abort(); }
int64_t monotonic_microseconds() { std::abort(); }
int64_t uptime_microseconds() { std::abort(); }
bool format_local_time(char (&)[kLocalTimeTextSize]) { std::abort(); }
OwnCommandExit run_own_command(const char *const *, char *, size_t) { std::abort(); }
void set_termination_wake_descriptor(int) { std::abort(); }
int caught_termination_signal() { std::abort(); }
void end_by_signal(int) { std::abort(); }
bool take_session_lock(const char *, int, int *) { std::abort(); }
void release_session_lock(int) { std::abort(); }
ChangeRecord read_change_record() { std::abort(); }
void write_change_record(const ChangeRecord &) { std::abort(); }
ChangeRecordFile examine_change_record(char (&)[PATH_MAX], ChangeRecord *) { std::abort(); }
StartedCommand start_shell_command(const char *, const char *const *) { std::abort(); }
ssize_t read_command_output(int, char *, size_t) { std::abort(); }
int wait_for_command_output(int, int) { std::abort(); }
void close_command_output(int) { std::abort(); }
bool command_ended(pid_t, OwnCommandExit *) { std::abort(); }
int signal_command_group(pid_t, int) { std::abort(); }
void wake_at_child_ends() { std::abort(); }
namespace posix {
int above_standard_streams(int) { std::abort(); }
}  // namespace posix
namespace sim {
bool commands_running() { std::abort(); }
}  // namespace sim

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input is the words after the program name, separated by NUL bytes.
    std::vector<std::string> words(1);
    for (size_t index = 0; index < size; ++index) {
        if (data[index] != 0) {
            words.back() += static_cast<char>(data[index]);
        } else if (words.size() < kMaxWords) {
            words.emplace_back();
        }
    }
    if (size == 0) words.clear();
    std::vector<const char *> argv{"lidgate"};
    for (const std::string &word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);

    exit_status = -1;
    const int landing = setjmp(back_to_fuzzer);
    if (landing == kRunning) {
        armed = true;
        run_lidgate(static_cast<int>(argv.size() - 1), argv.data());
        std::abort();  // the entry never returns before the platform has been called
    }
    if (landing == kExited) {
        if (exit_status != 0 && exit_status != 1) std::abort();
        if (exit_status == 0 && !answers_without_the_platform(words)) std::abort();
    } else if (!needs_the_platform(words)) {
        std::abort();
    }
    // The watch's options are read whole: a valid form never ends as a usage error.
    if (landing == kExited && !words.empty() && words[0] == "watch" && is_watch(words)) std::abort();
    // So is "events" with its one option.
    if (landing == kExited && !words.empty() && is_events(words)) std::abort();
    return 0;
}
