#include "cli/doctor.h"

#include "observe/brightness.h"
#include "observe/json_output.h"
#include "observe/snapshot.h"
#include "platform/change_record.h"
#include "platform/display_services.h"
#include "platform/lid.h"
#include "platform/notifications.h"
#include "platform/skylight.h"
#include "platform/system.h"
#include "watch/watch.h"

#include <CoreGraphics/CoreGraphics.h>

#include <limits.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// A person reads the report in a terminal, often pasted into a bug report: each line
// fits 80 columns. The JSON carries every finding whole.
constexpr size_t kTextColumns = 80;
constexpr size_t kResultColumns = 4;  // "ok", "warn", "fail", padded
constexpr const char *kCut = "...";
// The login agent that lidgate's own script installs, and the one Homebrew's service
// writes: either runs the watch at every login.
constexpr const char *kLoginAgentLabel = "io.lidgate.watch";
constexpr const char *kHomebrewServiceLabel = "homebrew.mxcl.lidgate";
constexpr const char *kLaunchctlPath = "/bin/launchctl";
// What launchctl print exits with for a service it does not know.
constexpr int kLaunchctlNoSuchService = 113;
// Room for what a check found: a path at most, and a few words around it.
constexpr size_t kFoundSize = PATH_MAX + 128;
// Room for the checks: each of run_doctor's fourteen adds one line.
constexpr size_t kMaxChecks = 16;

enum class Result { ok, warn, fail };

struct Check {
    const char *name;
    Result result;
    char found[kFoundSize];
};

// The checks in the order they are reported.
struct Report {
    Check checks[kMaxChecks];
    size_t count;
};

// What several checks look at, gathered first: the record names the panel the survey
// prefers, and the lid tells whether a missing panel is a problem.
struct Findings {
    char os_version[kSystemTextSize];
    char model[kSystemTextSize];
    LidState lid;
    void *skylight;
    SkyLightCalls calls;
    void *display_services;
    bool get_brightness;
    bool set_brightness;
    char record_path[PATH_MAX];
    ChangeRecordFile record_file;
    ChangeRecord record;
    bool surveyed;  // the list was read, whole
    CGError list_error;
    DisplaySurvey survey;
};

const char *result_word(Result result) {
    switch (result) {
        case Result::ok: return "ok";
        case Result::warn: return "warn";
        case Result::fail: return "fail";
    }
    return "fail";
}

__attribute__((format(printf, 4, 5))) void add_check(Report &report, const char *name, Result result,
                                                     const char *format, ...) {
    if (report.count >= kMaxChecks) return;
    Check &check = report.checks[report.count++];
    check.name = name;
    check.result = result;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(check.found, sizeof check.found, format, arguments);
    va_end(arguments);
}

const char *plural(uint32_t count, const char *one, const char *many) { return count == 1 ? one : many; }

// ---- What is found ----

void gather_private_calls(Findings &findings) {
    findings.skylight = open_library(kSkyLightPath);
    if (findings.skylight != nullptr) findings.calls = find_skylight_calls(findings.skylight);
    findings.display_services = open_library(kDisplayServicesPath);
    if (findings.display_services != nullptr) {
        findings.get_brightness = find_function(findings.display_services, "DisplayServicesGetBrightness") != nullptr;
        findings.set_brightness = find_function(findings.display_services, "DisplayServicesSetBrightness") != nullptr;
    }
}

void gather_system(Findings &findings) {
    read_os_version(findings.os_version);
    read_model_identifier(findings.model);
}

// The survey the commands make, preferring the panel the record keeps as "on" does,
// so that a panel an "off" took out of the list is still named; it never ends the run.
void gather_displays(Findings &findings) {
    findings.lid = read_lid();
    findings.record_file = examine_change_record(findings.record_path, &findings.record);
    if (findings.calls.get_display_list == nullptr) return;
    findings.list_error = survey_displays(findings.calls, findings.record.builtin, &findings.survey);
    findings.surveyed = findings.list_error == kCGErrorSuccess && !findings.survey.cut_short;
}

// ---- The checks, each one line ----

void check_system(Report &report, const Findings &findings) {
    const char *version = findings.os_version[0] != '\0' ? findings.os_version : "unknown";
    const char *model = findings.model[0] != '\0' ? findings.model : "an unknown model";
    const bool told = findings.os_version[0] != '\0' && findings.model[0] != '\0';
    add_check(report, "macOS", told ? Result::ok : Result::warn, "%s on %s", version, model);
}

void check_lid(Report &report, const Findings &findings) {
    const char *sleeps = findings.lid.closing_sleeps ? "; closing it now sleeps the Mac" : "";
    switch (findings.lid.position) {
        case LidPosition::open: add_check(report, "lid", Result::ok, "open%s", sleeps); return;
        case LidPosition::closed: add_check(report, "lid", Result::ok, "closed%s", sleeps); return;
        case LidPosition::none: add_check(report, "lid", Result::ok, "none: this Mac has no lid"); return;
        case LidPosition::unknown: add_check(report, "lid", Result::warn, "cannot be read"); return;
    }
}

void check_private_call(Report &report, const char *name, const char *library, bool loaded, bool found) {
    if (!loaded) {
        add_check(report, name, Result::fail, "%s does not load", library);
    } else if (!found) {
        add_check(report, name, Result::fail, "missing from %s", library);
    } else {
        add_check(report, name, Result::ok, "found in %s", library);
    }
}

void check_private_calls(Report &report, const Findings &findings) {
    const bool skylight = findings.skylight != nullptr;
    check_private_call(report, "SLSGetDisplayList", "SkyLight", skylight, findings.calls.get_display_list != nullptr);
    check_private_call(report, "SLSConfigureDisplayEnabled", "SkyLight", skylight,
                       findings.calls.configure_display_enabled != nullptr);
    const bool display_services = findings.display_services != nullptr;
    check_private_call(report, "DisplayServicesGetBrightness", "DisplayServices", display_services,
                       findings.get_brightness);
    check_private_call(report, "DisplayServicesSetBrightness", "DisplayServices", display_services,
                       findings.set_brightness);
}

void check_display_list(Report &report, const Findings &findings) {
    const DisplaySurvey &survey = findings.survey;
    if (findings.calls.get_display_list == nullptr) {
        add_check(report, "displays", Result::fail, "not read: SLSGetDisplayList is missing");
    } else if (findings.list_error != kCGErrorSuccess) {
        add_check(report, "displays", Result::fail, "cannot be read (Core Graphics error %d)",
                  static_cast<int>(findings.list_error));
    } else if (survey.cut_short) {
        add_check(report, "displays", Result::fail, "%u or more listed: too many to find the built-in one safely",
                  survey.listed);
    } else if (survey.virtual_displays > 0) {
        add_check(report, "displays", Result::ok, "%u listed (%u virtual, left out); %u awake external %s",
                  survey.listed, survey.virtual_displays, survey.snapshot.awake_externals,
                  plural(survey.snapshot.awake_externals, "display", "displays"));
    } else {
        add_check(report, "displays", Result::ok, "%u listed; %u awake external %s", survey.listed,
                  survey.snapshot.awake_externals, plural(survey.snapshot.awake_externals, "display", "displays"));
    }
}

const char *state_words(int score) {
    if (score_is_active(score)) return "online, active";
    return score_is_online(score) ? "online, inactive" : "offline";
}

// Which display the commands would take for the panel, and what made it the one.
void check_builtin_display(Report &report, const Findings &findings) {
    const DisplaySurvey &survey = findings.survey;
    const CGDirectDisplayID builtin = survey.snapshot.builtin;
    if (!findings.surveyed) {
        add_check(report, "built-in", Result::fail, "not looked for: the display list cannot be read");
    } else if (survey.snapshot.ambiguous) {
        add_check(report, "built-in", Result::fail, "displays %u and %u tie: the choice is ambiguous", survey.tied[0],
                  survey.tied[1]);
    } else if (builtin == 0 && lid_is_closed(findings.lid)) {
        // Behind a closed lid the panel is out of the desktop by the system's doing.
        add_check(report, "built-in", Result::warn, "none found: the lid is closed");
    } else if (builtin == 0) {
        add_check(report, "built-in", Result::fail, "none found: no listed display calls itself built-in");
    } else if (survey.chosen_score < 0) {
        add_check(report, "built-in", Result::ok, "display %u, not listed: the ID the record keeps", builtin);
    } else {
        char candidates[32] = "";
        if (survey.candidates > 1) std::snprintf(candidates, sizeof candidates, " (of %u candidates)", survey.candidates);
        add_check(report, "built-in", Result::ok, "display %u%s: %s, %s%s", builtin, candidates,
                  score_has_backlight(survey.chosen_score) ? "backlight service" : "no backlight service",
                  state_words(survey.chosen_score), score_is_preferred(survey.chosen_score) ? ", as recorded" : "");
    }
}

void check_backlight(Report &report, const Findings &findings) {
    const CGDirectDisplayID builtin = findings.survey.snapshot.builtin;
    if (!findings.surveyed || builtin == 0) {
        add_check(report, "backlight", Result::warn, "not looked for: no built-in display");
        return;
    }
    int32_t current = -1;
    int32_t maximum = -1;
    const bool service = find_backlight_power(builtin, &current, &maximum);
    float level = -1.0f;
    const bool read = read_builtin_brightness(builtin, &level);
    char service_text[64];
    if (service) {
        std::snprintf(service_text, sizeof service_text, "service at power %d of %d", current, maximum);
    } else {
        std::snprintf(service_text, sizeof service_text, "no service for display %u", builtin);
    }
    const Result result = service && read ? Result::ok : Result::warn;
    if (read) {
        add_check(report, "backlight", result, "%s, level %.9g", service_text, static_cast<double>(level));
    } else {
        add_check(report, "backlight", result, "%s, level cannot be read", service_text);
    }
}

void check_record(Report &report, const Findings &findings) {
    const ChangeRecord &record = findings.record;
    const char *path = findings.record_path;
    if (path[0] == '\0') {
        add_check(report, "record", Result::warn, "its place cannot be told");
        return;
    }
    switch (findings.record_file) {
        case ChangeRecordFile::missing: add_check(report, "record", Result::ok, "none in %s", path); return;
        case ChangeRecordFile::unusable: add_check(report, "record", Result::warn, "does not read: %s", path); return;
        case ChangeRecordFile::usable: break;
    }
    char held[96] = "";
    size_t length = 0;
    if (record.builtin != 0) length += static_cast<size_t>(std::snprintf(held, sizeof held, "builtin %u", record.builtin));
    if (record.level > 0.0f) {
        length += static_cast<size_t>(std::snprintf(held + length, sizeof held - length, "%slevel %.9g",
                                                    length > 0 ? ", " : "", static_cast<double>(record.level)));
    }
    if (record.bring_backs != 0) {
        std::snprintf(held + length, sizeof held - length, "%son %u", length > 0 ? ", " : "", record.bring_backs);
    }
    add_check(report, "record", Result::ok, "%s in %s", held[0] != '\0' ? held : "nothing kept", path);
}

void check_watch(Report &report) {
    switch (find_running_watch()) {
        case WatchPresence::running: add_check(report, "watch", Result::ok, "running: a watch holds its lock"); return;
        case WatchPresence::not_running: add_check(report, "watch", Result::warn, "not running"); return;
        case WatchPresence::unknown: add_check(report, "watch", Result::warn, "its lock cannot be made"); return;
    }
}

void check_notifications(Report &report) {
    const NotificationsStarted made = try_notifications();
    if (made.displays && made.power) {
        add_check(report, "notifications", Result::ok, "display changes and sleep and wake can be announced");
    } else if (made.displays) {
        add_check(report, "notifications", Result::warn, "sleep and wake cannot be announced: a watch polls");
    } else if (made.power) {
        add_check(report, "notifications", Result::warn, "display changes cannot be announced: a watch polls");
    } else {
        add_check(report, "notifications", Result::warn, "nothing can be announced: a watch polls");
    }
}

// How one login agent stands: its property list, and what launchctl says of it.
struct AgentState {
    bool installed;
    int loaded;  // 1 loaded, 0 not, -1 launchctl could not tell
    int status;  // launchctl's exit status, or -1 when it could not be run
};

AgentState look_at_agent(const char *label) {
    AgentState state{login_agent_installed(label), -1, -1};
    char service[96];
    std::snprintf(service, sizeof service, "gui/%u/%s", static_cast<unsigned>(getuid()), label);
    const char *const arguments[] = {"print", service, nullptr};
    // Only its status is read; its description of the service is long, and changes
    // from one macOS to the next.
    char output[1];
    const OwnCommandExit exit = run_system_program(kLaunchctlPath, arguments, output, sizeof output);
    if (exit.error == 0 && exit.signal == 0) {
        state.status = exit.exit_status;
        if (exit.exit_status == 0) state.loaded = 1;
        if (exit.exit_status == kLaunchctlNoSuchService) state.loaded = 0;
    }
    return state;
}

// "installed and loaded", "installed, not loaded", ...: what `state` says of an agent.
void describe_agent(const AgentState &state, char (&text)[96]) {
    const char *file = state.installed ? "installed" : "not installed";
    if (state.loaded == 1) {
        std::snprintf(text, sizeof text, "%s, loaded", file);
    } else if (state.loaded == 0) {
        std::snprintf(text, sizeof text, "%s, not loaded", file);
    } else if (state.status >= 0) {
        std::snprintf(text, sizeof text, "%s; launchctl print exits %d", file, state.status);
    } else {
        std::snprintf(text, sizeof text, "%s; launchctl cannot be run", file);
    }
}

// The watch at every login: lidgate's own agent, or Homebrew's service in its place.
void check_login_agents(Report &report) {
    const AgentState agent = look_at_agent(kLoginAgentLabel);
    const AgentState homebrew = look_at_agent(kHomebrewServiceLabel);
    char agent_text[96];
    char homebrew_text[96];
    describe_agent(agent, agent_text);
    describe_agent(homebrew, homebrew_text);
    const bool agent_runs = agent.installed && agent.loaded == 1;
    const bool homebrew_runs = homebrew.installed && homebrew.loaded == 1;
    if (!agent.installed && agent.loaded != 1 && homebrew_runs) {
        add_check(report, "login agent", Result::ok, "not installed; Homebrew's service runs the watch");
    } else {
        add_check(report, "login agent", agent_runs ? Result::ok : Result::warn, "%s %s", kLoginAgentLabel, agent_text);
    }
    // Homebrew's service is one way among others: only one that is half there is odd.
    const bool homebrew_whole = homebrew_runs || (!homebrew.installed && homebrew.loaded == 0);
    add_check(report, "homebrew", homebrew_whole ? Result::ok : Result::warn, "%s %s", kHomebrewServiceLabel,
              homebrew_text);
}

// ---- The two forms ----

size_t failures(const Report &report) {
    size_t count = 0;
    for (size_t index = 0; index < report.count; ++index) count += report.checks[index].result == Result::fail ? 1 : 0;
    return count;
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes of a found text, with anything that would break the line shown as "?".
void print_text_bytes(const char *text, size_t length) {
    for (size_t index = 0; index < length; ++index) {
        const unsigned char byte = static_cast<unsigned char>(text[index]);
        std::putchar(is_control(byte) ? '?' : byte);
    }
}

}  // namespace

// A found text in at most `room` columns: whole when it fits, else its start and its
// end around "...", so that a path keeps its file name. Cut between characters, never
// inside one; a character takes at least one byte per column it fills.
void print_fitted(const char *text, size_t room) {
    const size_t length = std::strlen(text);
    const size_t cut = std::strlen(kCut);
    if (length <= room) {
        print_text_bytes(text, length);
        return;
    }
    if (room <= cut) {
        size_t start = room;
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        print_text_bytes(text, start);
        return;
    }
    size_t head = (room - cut) / 2;
    size_t tail_start = length - (room - cut - head);
    while (head > 0 && is_continuation(static_cast<unsigned char>(text[head]))) --head;
    while (tail_start < length && is_continuation(static_cast<unsigned char>(text[tail_start]))) ++tail_start;
    print_text_bytes(text, head);
    std::fputs(kCut, stdout);
    print_text_bytes(text + tail_start, length - tail_start);
}

namespace {

void print_text(const Report &report) {
    for (size_t index = 0; index < report.count; ++index) {
        const Check &check = report.checks[index];
        const int shown = std::printf("%-*s %s: ", static_cast<int>(kResultColumns), result_word(check.result), check.name);
        const size_t used = shown > 0 ? static_cast<size_t>(shown) : 0;
        print_fitted(check.found, used < kTextColumns ? kTextColumns - used : 0);
        std::putchar('\n');
    }
    const size_t problems = failures(report);
    if (problems == 0) {
        std::printf("lidgate doctor: ok\n");
    } else {
        std::printf("lidgate doctor: %zu %s\n", problems, problems == 1 ? "problem" : "problems");
    }
}

void print_json(const Report &report) {
    std::printf("{\"version\":");
    print_json_string(LIDGATE_VERSION);
    std::printf(",\"checks\":[");
    for (size_t index = 0; index < report.count; ++index) {
        const Check &check = report.checks[index];
        std::printf("%s{\"name\":", index == 0 ? "" : ",");
        print_json_string(check.name);
        std::printf(",\"result\":\"%s\",\"found\":", result_word(check.result));
        print_json_string(check.found);
        std::printf("}");
    }
    std::printf("],\"verdict\":\"%s\"}\n", failures(report) == 0 ? "ok" : "fail");
}

}  // namespace

int run_doctor(bool json) {
    // Everything is looked at first; the report is written once all is known.
    static Findings findings;
    static Report report;
    findings = Findings{};
    report.count = 0;
    gather_system(findings);
    gather_private_calls(findings);
    gather_displays(findings);

    check_system(report, findings);
    check_private_calls(report, findings);
    check_lid(report, findings);
    check_display_list(report, findings);
    check_builtin_display(report, findings);
    check_backlight(report, findings);
    check_record(report, findings);
    check_watch(report);
    check_notifications(report);
    check_login_agents(report);

    if (json) {
        print_json(report);
    } else {
        print_text(report);
    }
    return failures(report) == 0 ? 0 : 1;
}
