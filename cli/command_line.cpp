#include "cli/command_line.h"

#include "base/failure.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr float kNoRestoreBrightness = -1.0f;
constexpr float kMinRestoreBrightness = 0.5f;
constexpr float kMaxRestoreBrightness = 1.0f;

[[noreturn]] void fail_with_usage() { fail_with(kUsage); }

// Comparisons with NaN are false, so a NaN level is refused with the rest.
bool parse_restore_brightness(const char *word, float *level) {
    char *end = nullptr;
    const float value = std::strtof(word, &end);
    if (end == word || *end != '\0') return false;
    if (!(value >= kMinRestoreBrightness && value <= kMaxRestoreBrightness)) return false;
    *level = value;
    return true;
}

bool is_known_command(std::string_view command) {
    return command == "on" || command == "dim" || command == "off" || command == "--hold-off" ||
           command == "status" || command == "verify" || command == "brightness" || command == "list" ||
           command == "watch";
}

// The commands whose report a program may ask for as JSON.
bool takes_json(std::string_view command) {
    return command == "list" || command == "status" || command == "verify";
}

}  // namespace

CommandRequest parse_command_line(int argc, const char *const argv[]) {
    CommandRequest request{};
    const std::string_view word = argc > 1 ? argv[1] : "";
    request.command = word;
    request.dim = word == "dim";
    request.is_off_family = word == "dim" || word == "--hold-off" || word == "off";
    request.is_hold = word == "--hold-off";

    int first_option = 2;
    if (argc > 2 && word == "--recover") {
        if (!parse_display_id(argv[2], &request.recover_id)) {
            fail_with("Invalid built-in display ID.");
        }
        request.command = "on";
        first_option = 3;
    }
    request.is_on = request.command == "on";

    request.restore_brightness = kNoRestoreBrightness;
    for (int index = first_option; index < argc; ++index) {
        const std::string_view option = argv[index];
        if (request.is_off_family && !request.dim && option == "--dim") {
            request.dim = true;
            continue;
        }
        if (takes_json(request.command) && !request.json && option == "--json") {
            request.json = true;
            continue;
        }
        // The login agent's watch: conditions that keep it from working are waited out.
        if (request.command == "watch" && !request.service && option == "--service") {
            request.service = true;
            continue;
        }
        if (request.command != "on" && request.command != "--hold-off") fail_with_usage();
        if (request.restore_brightness >= 0) fail_with_usage();
        if (option != "--brightness") fail_with_usage();
        if (index + 1 >= argc) fail_with_usage();
        ++index;
        if (!parse_restore_brightness(argv[index], &request.restore_brightness)) {
            fail_with("Restore brightness must be between 0.5 and 1.");
        }
    }

    if (request.command == "--help" || request.command == "-h") {
        std::printf("%s\n", kUsage);
        std::exit(status_after_output(0));
    }
    if (request.command == "--version") {
        std::printf("lidgate %s\n", LIDGATE_VERSION);
        std::exit(status_after_output(0));
    }
    if (!is_known_command(request.command)) fail_with_usage();
    // Without a level to give back, a hold would end with the panel dark: refused
    // before anything is touched.
    if (request.is_hold && request.restore_brightness < 0) fail_with(kHoldNeedsActivePanelAndLevel);
    return request;
}
