// Fuzzes the command line: argument vectors go through the entry up to its first
// platform call. Before that point every way out must be an exit with status 0
// (help and the version only) or 1, and only a command that needs the window server may reach it.
// The platform's first door (loading SkyLight) and the C library's exit both jump
// back here, so that one process can try millions of command lines.
#include "cli/entry.h"
#include "platform/change_record.h"
#include "platform/system.h"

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

// The forms that get past the command line to the window server.
bool needs_the_platform(const std::vector<std::string> &words) {
    if (words.empty()) return false;
    const std::string_view command = words[0];
    if (words.size() == 2 && (command == "enable" || command == "disable")) return true;
    if (command == "--recover") return words.size() >= 2;
    if (command == "toggle") return words.size() == 1;  // it takes no options
    return command == "status" || command == "verify" || command == "brightness" || command == "dim" ||
           command == "off" || command == "on" || command == "--hold-off" || command == "list" ||
           command == "watch";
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
void *find_function(void *, const char *) { std::abort(); }
void pause_microseconds(useconds_t) { std::abort(); }
int register_exit_handler(void (*)()) { std::abort(); }
int poll_standard_input(int) { std::abort(); }
int64_t monotonic_microseconds() { std::abort(); }
bool format_local_time(char (&)[kLocalTimeTextSize]) { std::abort(); }
OwnCommandExit run_own_command(const char *const *, char *, size_t) { std::abort(); }
void set_termination_wake_descriptor(int) { std::abort(); }
int caught_termination_signal() { std::abort(); }
void end_by_signal(int) { std::abort(); }
bool take_session_lock(const char *, int, int *) { std::abort(); }
void release_session_lock(int) { std::abort(); }
ChangeRecord read_change_record() { std::abort(); }
void write_change_record(const ChangeRecord &) { std::abort(); }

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
    return 0;
}
