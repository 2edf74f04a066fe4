#include "cli/command_line.h"

#include "base/decimal.h"
#include "base/failure.h"
#include "observe/display_maker.h"
#include "watch/rule.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Below every level the parser accepts, so a test against 0 tells whether "--brightness" was
// given.
constexpr float kNoRestoreBrightness = -1.0f;
constexpr float kMinRestoreBrightness = 0.5f;
constexpr float kMaxRestoreBrightness = 1.0f;
constexpr double kShortestSettleSeconds = 0.5;
constexpr double kLongestSettleSeconds = 60;
// A settle time of 2.5 seconds is stored as 2500000.
constexpr double kMicrosecondsPerSecond = 1e6;

[[noreturn]] void fail_with_usage() { fail_with(kUsage); }

// What "--help" shows after the usage line, which leaves out half of the tool: every
// command and option, one line each, as the README's table has them.
constexpr const char *kCommands =
    "  status [--json]                          the built-in display's state and the awake external displays\n"
    "  verify [--json]                          the same report; exits 1 when the built-in display is dark\n"
    "  list [--json]                            every display: its ID, maker, model and serial\n"
    "  doctor [--json]                          what lidgate finds on this Mac, for a bug report\n"
    "  events [--json]                          a line each time the displays, the lid or the Mac's sleep change\n"
    "  watch                                    keeps the built-in display out while a monitor is there\n"
    "    --only <monitor>                       only these monitors count: MAKER[:MODEL[:SERIAL]] as list shows them\n"
    "    --ignore <monitor>                     these monitors never take the built-in display out\n"
    "    --settle <seconds>                     how long a monitor is awake first (0.5 to 60, default 2)\n"
    "    --exec <command>                       runs the command through /bin/sh after each outcome\n"
    "    --json                                 writes the log as one JSON object a line\n"
    "    --service                              as the login agent: waits out what keeps it from working\n"
    "    --force                                also on a Mac whose panel comes back only through a lid cycle\n"
    "    --quiet                                never says aloud that no screen is lit\n"
    "  brightness                               prints the built-in backlight level (0 to 1)\n"
    "  dim                                      turns the built-in backlight to zero\n"
    "  off [--dim] [--force] [--onto <id>]      takes the built-in display out of the desktop\n"
    "    --force                                also on a Mac whose panel comes back only through a lid cycle\n"
    "    --onto <id>                            the awake external display that takes over its desktop\n"
    "  on [--brightness <level>]                brings it back and confirms it is lit (level 0.5 to 1)\n"
    "  toggle                                   off when the built-in display is lit, otherwise on\n"
    "  enable <id>                              turns another display on by its ID\n"
    "  disable <id>                             turns another display off by its ID\n"
    "  --hold-off --brightness <level> [--dim]  for a parent: holds the backlight at zero\n"
    "  --recover <id> [--brightness <level>]    on, for a parent that noted the display's ID\n"
    "  --help, -h                               prints this help\n"
    "  --version                                prints the version\n";

// Comparisons with NaN are false, so a NaN level is refused with the rest.
bool parse_restore_brightness(const char *word, float *level) {
    char *end = nullptr;
    const float value = std::strtof(word, &end);
    // The first test refuses a word with no number at its start, the empty one included; the
    // second refuses trailing text, as in "0.5x".
    if (end == word || *end != '\0') return false;
    if (!(value >= kMinRestoreBrightness && value <= kMaxRestoreBrightness)) return false;
    *level = value;
    return true;
}

// Seconds written as a person writes them, digits with an optional dot and digits
// ("2", "0.5", "12.25"), from 0.5 to 60: the login agent's script takes the same words,
// so that an agent never starts a watch that refuses what the script let through.
// strtod alone would also read a sign, blanks, hexadecimal and exponents.
bool parse_settle_time(const char *word, int64_t *settle_us) {
    if (!is_plain_decimal(word)) return false;
    const double seconds = std::strtod(word, nullptr);
    if (!(seconds >= kShortestSettleSeconds && seconds <= kLongestSettleSeconds)) return false;
    *settle_us = std::llround(seconds * kMicrosecondsPerSecond);
    return true;
}

// Parses straight into the first free slot, which counts only once the parse succeeds. A ninth
// pattern for the same list is refused before the array would be overrun.
bool add_monitor_pattern(const char *word, MonitorPatterns *patterns) {
    if (patterns->count >= kMonitorPatternCapacity) return false;
    if (!parse_monitor_pattern(word, &patterns->patterns[patterns->count])) return false;
    ++patterns->count;
    return true;
}

// One option of "watch" and its value at argv[*index], moving *index past the value.
// False for a word that is no option of the watch's; a bad or repeated value is a
// usage error here.
bool read_watch_option(int argc, const char *const argv[], int *index, CommandRequest *request, bool *settle_given) {
    const std::string_view option = argv[*index];
    // The login agent's watch: conditions that keep it from working are waited out.
    if (option == "--service") {
        if (request->service) fail_with_usage();
        request->service = true;
        return true;
    }
    // Take the panel out also on a Mac that gives it back only through a lid cycle;
    // and never speak.
    if (option == "--force" || option == "--quiet") {
        bool &given = option == "--force" ? request->watch.force : request->watch.quiet;
        if (given) fail_with_usage();
        given = true;
        return true;
    }
    if (option == "--json") {
        if (request->watch.json) fail_with_usage();
        request->watch.json = true;
        return true;
    }
    if (option != "--only" && option != "--ignore" && option != "--settle" && option != "--exec") return false;
    if (*index + 1 >= argc) fail_with_usage();
    const char *value = argv[++*index];
    bool read = false;
    if (option == "--settle") {
        read = !*settle_given && parse_settle_time(value, &request->watch.settle_us);
        *settle_given = true;
    } else if (option == "--exec") {
        // The user's own command, for /bin/sh: taken as it is, once.
        read = request->watch.exec == nullptr;
        request->watch.exec = value;
    } else {
        read = add_monitor_pattern(value, option == "--only" ? &request->watch.choice.only : &request->watch.choice.ignore);
    }
    if (!read) fail_with_usage();
    return true;
}

bool is_known_command(std::string_view command) {
    return command == "on" || command == "dim" || command == "off" || command == "--hold-off" ||
           command == "status" || command == "verify" || command == "brightness" || command == "list" ||
           command == "watch" || command == "toggle" || command == "doctor" || command == "events";
}

// The commands whose report a program may ask for as JSON.
bool takes_json(std::string_view command) {
    return command == "list" || command == "status" || command == "verify" || command == "doctor" ||
           command == "events";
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
    request.watch.settle_us = kSettleMicroseconds;
    bool settle_given = false;
    for (int index = first_option; index < argc; ++index) {
        const std::string_view option = argv[index];
        if (request.is_off_family && !request.dim && option == "--dim") {
            request.dim = true;
            continue;
        }
        // Where a panel taken out comes back only through a lid cycle, "off" goes on only
        // when asked to.
        if (request.command == "off" && !request.force && option == "--force") {
            request.force = true;
            continue;
        }
        if (takes_json(request.command) && !request.json && option == "--json") {
            request.json = true;
            continue;
        }
        if (request.command == "watch" && read_watch_option(argc, argv, &index, &request, &settle_given)) continue;
        // The monitor that takes over the panel's desktop, where the caller (the watch,
        // with its --only and --ignore) has chosen one.
        if (request.command == "off" && request.mirror_onto == 0 && option == "--onto") {
            if (index + 1 >= argc || !parse_display_id(argv[index + 1], &request.mirror_onto)) fail_with_usage();
            ++index;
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
        std::printf("%s\n\n%s", kUsage, kCommands);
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
