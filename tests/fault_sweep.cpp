// The fault sweep: every scenario runs once clean, and then once more for every
// platform call it made, with that one call failing. After every run the tool
// must still keep its promises: an exit with 0 or 1, one known line on failure,
// only the command's own output, nothing leaked, nobody left in the dark, and the
// hold's level written back once its exit handler is in place.
#include "cli/command_line.h"
#include "harness.h"
#include "scenarios.h"

#include "lidgate_sim/calls.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace lidgate_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRunTimeoutSeconds = 30;
// The longest schedule of any command is well under this much virtual time.
constexpr int64_t kVirtualTimeBoundUs = 60'000'000;

// What a failing call returns in the sweep: its usual failure, as the simulator's
// table of calls gives it. Null for a name the table lacks.
const lidgate_sim::PlatformCall *row_of(const std::string &call) { return lidgate_sim::find_platform_call(call); }

json failure_of(const std::string &call) { return lidgate_sim::usual_failure(*row_of(call)); }

bool can_fail(const std::string &call) { return lidgate_sim::can_fail(*row_of(call)); }

// Whether the scenario's own world already makes the nth call fail: a fault injected
// there would come second and never fire.
bool scenario_fails(const Scenario &scenario, const std::string &call, int nth) {
    for (const json &fault : scenario.world.value("faults", json::array())) {
        if (fault["call"] == call && (!fault.contains("nth") || fault["nth"] == nth)) return true;
    }
    return false;
}

// A printed line as a pattern: the text itself, with every code a "%d" stands for.
std::regex pattern_of(const std::string &line) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern = std::regex_replace(line, special, "\\$&");
    for (size_t code = pattern.find("%d"); code != std::string::npos; code = pattern.find("%d", code)) {
        pattern.replace(code, 2, "-?[0-9]+");
    }
    return std::regex(pattern);
}

// Every line the tool ends a run with, from the list the man page is held to as well.
const std::vector<std::regex> &failure_lines() {
    static const std::vector<std::regex> lines = [] {
        std::vector<std::regex> patterns;
        for (const std::string &line : lines_of(read_text(LIDGATE_FAILURE_LINES))) {
            if (!line.empty()) patterns.push_back(pattern_of(line));
        }
        if (patterns.empty()) throw std::runtime_error("no failure lines in " LIDGATE_FAILURE_LINES);
        return patterns;
    }();
    return lines;
}

std::vector<std::regex> output_lines(Output output) {
    switch (output) {
        case Output::report:
            return {std::regex("Built-in display [0-9]+: (online|offline), (active|inactive), (asleep|awake), mode "
                               "(set|missing), bounds [0-9]+x[0-9]+, backlight power -?[0-9]+/-?[0-9]+\\."),
                    std::regex("Built-in display appears (lit|dark)\\."), std::regex("Awake external displays: [0-9]+\\.")};
        case Output::level: return {std::regex("[0-9.e+-]+")};
        case Output::off_family:
            return {std::regex("D"), std::regex("Built-in display is already offline\\."),
                    std::regex("Built-in display disconnected\\.")};
        case Output::on: return {std::regex("Built-in display reconnected\\.")};
        // A fault can turn a toggle either way.
        case Output::toggle: {
            std::vector<std::regex> either = output_lines(Output::off_family);
            either.push_back(std::regex("Built-in display reconnected\\."));
            return either;
        }
        case Output::hold: return {std::regex("D"), std::regex("M"), std::regex("Built-in display is already offline\\.")};
        case Output::none: return {};
        // The usage line, then a blank line and a line for each command, and for each
        // option of the watch indented beneath it.
        case Output::usage: return {pattern_of(kUsage), std::regex(""), std::regex("  (  )?[-a-z][^ ].*  [a-z].*")};
        case Output::list:
            return {std::regex("[0-9]+: (built-in|external)( \\(virtual\\))?, (online|offline), (active|inactive), "
                               "(awake|asleep)(, main)?(, mirrors [0-9]+)?(, ([A-Z]{3}|0x[0-9A-F]{8}) [0-9]+( #[0-9]+)?)?, "
                               "-?[0-9]+x-?[0-9]+ at \\(-?[0-9]+, -?[0-9]+\\)")};
        case Output::list_json: return {std::regex("\\[(\\{\"id\":[0-9]+,[^\\[\\]]*\\},?)*\\]")};
        case Output::status_json:
            return {std::regex("\\{\"builtin\":\\{\"id\":[0-9]+,.*\"lit\":(true|false)\\},\"awake_externals\":[0-9]+\\}")};
        case Output::version: return {std::regex("lidgate [0-9]+(\\.[0-9]+)*")};
        // A check's line, within 80 columns, then the verdict.
        case Output::doctor:
            return {std::regex("(?=.{1,80}$)(ok  |warn|fail) [A-Za-z -]+: .+"),
                    std::regex("lidgate doctor: (ok|1 problem|[0-9]+ problems)")};
        case Output::events:
            return {std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                               "(state ([0-9]+|none): panel-(in|out), panel-(lit|dark)(, lid-(open|closed))?"
                               "(, (awake|asleep) [A-Z0-9x]+ [0-9]+( #[0-9]+)?)*|"
                               "(panel-in|panel-out|panel-lit|panel-dark|sleep|wake|lid-closed|lid-opened)|"
                               "(arrived|left|asleep|awake) [A-Z0-9x]+ [0-9]+( #[0-9]+)?)")};
        case Output::events_json:
            return {std::regex("\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\",\"event\":\"[a-z-]+\","
                               "\"panel\":([0-9]+|null),\"monitor\":(null|\"[A-Z0-9x #]+\")"
                               "(,\"panel_in\":(true|false),\"panel_lit\":(true|false),\"lid\":(null|\"open\"|\"closed\"),"
                               "\"monitors\":\\[(\\{\"monitor\":\"[A-Z0-9x #]+\",\"asleep\":(true|false)\\},?)*\\])?\\}")};
        case Output::doctor_json:
            return {std::regex("\\{\"version\":\"[0-9.]+\",\"checks\":\\[(\\{\"name\":\"[A-Za-z -]+\",\"result\":"
                               "\"(ok|warn|fail)\",\"found\":\"[^\"]*\"\\},?)+\\],\"verdict\":\"(ok|fail)\"\\}")};
    }
    return {};
}

bool any_match(const std::vector<std::regex> &patterns, const std::string &line) {
    for (const std::regex &pattern : patterns) {
        if (std::regex_match(line, pattern)) return true;
    }
    return false;
}

int awake_displays(const json &world) {
    int awake = 0;
    for (const json &display : world["displays"]) {
        // A scenario's own world may leave keys to their defaults: online, active, awake.
        const auto answer = [&](const char *key, int64_t fallback) {
            const json value = display.value(key, json(fallback));
            return value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<int64_t>();
        };
        if (answer("online", 1) == 1 && answer("active", 1) == 1 && answer("asleep", 0) == 0) ++awake;
    }
    return awake;
}

std::string call_of(const std::string &line) { return line.substr(0, line.find('(')); }

struct Injection {
    std::string call;
    int nth = 0;  // 0: the clean run
};

struct Verdict {
    std::vector<std::string> violations;
    bool restore_itself_failed = false;  // the fault hit the hold's write-back
};

// The hold's exit handler is the last user of the brightness setter: a fault on
// its own calls leaves the level unrestorable, which the tool cannot help.
bool fault_hit_the_restore(const Outcome &outcome, const Injection &injection) {
    static const std::set<std::string> restore_calls = {"dlopen", "dlsym", "CGDisplayIsBuiltin",
                                                        "DisplayServicesSetBrightness"};
    if (restore_calls.count(injection.call) == 0) return false;
    int seen = 0;
    for (const std::string &line : outcome.trace) seen += call_of(line) == injection.call ? 1 : 0;
    return seen == injection.nth;
}

// The simulator counts in the world file how often each fault made a call fail.
bool injected_fault_fired(const json &world, const Injection &injection) {
    for (const json &fault : world.value("faults", json::array())) {
        if (fault.value("call", "") == injection.call && fault.value("nth", 0) == injection.nth) {
            return fault.value("fired", 0) > 0;
        }
    }
    return false;
}

// What the doctor says of its run agrees with how it ends: status 1 exactly when a
// check fails, and the verdict counts those checks. "" when it does.
std::string doctor_disagreement(const Outcome &outcome, bool as_json) {
    size_t failed = 0;
    std::string verdict;
    if (as_json) {
        for (size_t at = outcome.out.find("\"result\":\"fail\""); at != std::string::npos;
             at = outcome.out.find("\"result\":\"fail\"", at + 1)) {
            ++failed;
        }
        verdict = outcome.out.find(",\"verdict\":\"fail\"}") != std::string::npos ? "fail" : "ok";
        if (verdict != (failed == 0 ? "ok" : "fail")) {
            return "the verdict is " + verdict + " with " + std::to_string(failed) + " failed checks";
        }
    } else {
        const std::vector<std::string> lines = lines_of(outcome.out);
        for (const std::string &line : lines) failed += line.rfind("fail ", 0) == 0 ? 1 : 0;
        verdict = lines.empty() ? "" : lines.back();
        const std::string expected = failed == 0   ? "lidgate doctor: ok"
                                     : failed == 1 ? "lidgate doctor: 1 problem"
                                                   : "lidgate doctor: " + std::to_string(failed) + " problems";
        if (verdict != expected) return "'" + verdict + "' after " + std::to_string(failed) + " failed checks";
    }
    if (outcome.status != (failed == 0 ? 0 : 1)) {
        return "status " + std::to_string(outcome.status) + " after " + std::to_string(failed) + " failed checks";
    }
    return "";
}

Verdict judge(const Scenario &scenario, const Injection &injection, const Outcome &outcome) {
    Verdict verdict;
    auto violation = [&](const std::string &what) { verdict.violations.push_back(what); };
    if (outcome.timed_out) return violation("did not end within the real time allowed"), verdict;
    if (outcome.signal != 0) return violation("ended by signal " + std::to_string(outcome.signal)), verdict;
    if (outcome.status != 0 && outcome.status != 1) {
        return violation("exit status " + std::to_string(outcome.status) + ": " + outcome.err), verdict;
    }
    const std::vector<std::string> errors = lines_of(outcome.err);
    // "verify" reports a dark panel by its status alone, after its three lines.
    const bool verified_dark = scenario.arguments[0] == "verify" && outcome.err.empty() &&
                               (outcome.out.find("Built-in display appears dark.\n") != std::string::npos ||
                                outcome.out.find("\"lit\":false},") != std::string::npos);
    // The doctor reports what fails in its own lines, and by its status alone.
    const bool doctor_found_problems = scenario.arguments[0] == "doctor" && outcome.err.empty() &&
                                       (outcome.out.find("\nlidgate doctor: ") != std::string::npos ||
                                        outcome.out.find(",\"verdict\":\"fail\"}") != std::string::npos);
    if (outcome.status == 1 && !verified_dark && !doctor_found_problems &&
        (errors.size() != 1 || !any_match(failure_lines(), errors[0]))) {
        violation("status 1 without exactly one known failure line: '" + outcome.err + "'");
    }
    if (outcome.status == 0 && !outcome.err.empty()) violation("status 0 with standard error: " + outcome.err);
    if (scenario.arguments[0] == "doctor" && outcome.err.empty()) {
        const bool as_json = scenario.output == Output::doctor_json;
        if (const std::string disagreement = doctor_disagreement(outcome, as_json); !disagreement.empty()) {
            violation("the doctor's report and its status disagree: " + disagreement);
        }
    }
    const std::vector<std::regex> allowed = output_lines(scenario.output);
    for (const std::string &line : lines_of(outcome.out)) {
        if (!any_match(allowed, line)) violation("unexpected standard output line '" + line + "'");
    }
    // Behind a closed lid only the record and the lid tell the panel from another
    // display: a record that cannot be read, or a lid's property that reads false
    // (CFBooleanGetValue failing answers "open"), lets "enable" of the panel's ID
    // through. Nothing is left dark by it (a monitor is awake), and opening the lid
    // shows the panel.
    const bool record_unread_behind_lid = (injection.call == "read" || injection.call == "CFBooleanGetValue") &&
                                          !outcome.trace.empty() &&
                                          outcome.trace.back() == clean_exit() + " enabled_behind_lid=1";
    if (!outcome.trace.empty() && outcome.trace.back() != clean_exit() && !record_unread_behind_lid) {
        violation("left objects or transactions behind: " + outcome.trace.back());
    }
    if (outcome.world.is_discarded()) return violation("the world file is unreadable afterwards"), verdict;
    if (injection.nth > 0 && !injected_fault_fired(outcome.world, injection)) {
        violation("the injected fault never fired: the run survived no fault");
    }
    if (outcome.world["clock_us"].get<int64_t>() > kVirtualTimeBoundUs) violation("ran past the virtual time bound");
    if (!scenario.world_sleeps_by_itself && awake_displays(scenario.world) > 0 &&
        awake_displays(outcome.world) == 0 && outcome.status != 1) {
        violation("left the session with no awake display and reported success");
    }
    // The record holds only what a run proved: never another display than the panel,
    // and a kept level is lost only to a level written back for good.
    if (outcome.record && scenario.panel != 0) {
        const std::regex builtin_line("(^|\n)builtin ([0-9]+)\n");
        std::smatch found;
        if (std::regex_search(*outcome.record, found, builtin_line) && found[2] != std::to_string(scenario.panel)) {
            violation("the record names display " + found[2].str() + ", not the panel");
        }
    }
    const bool level_kept_before = scenario.record && scenario.record->find("level ") != std::string::npos;
    const bool level_kept_after = outcome.record && outcome.record->find("level ") != std::string::npos;
    double panel_level = 0;
    for (const json &display : outcome.world["displays"]) {
        if (display["id"] == scenario.panel && display.value("brightness", json()).is_number()) {
            panel_level = display["brightness"].get<double>();
        }
    }
    if (level_kept_before && !level_kept_after && !(panel_level > 0.0)) {
        violation("the kept level was lost, and the panel is at 0");
    }
    const bool handler_registered =
        std::find(outcome.trace.begin(), outcome.trace.end(), "atexit() -> 0") != outcome.trace.end();
    if (scenario.hold_level >= 0 && handler_registered &&
        outcome.world["displays"][0]["brightness"] != scenario.hold_level) {
        if (fault_hit_the_restore(outcome, injection)) {
            verdict.restore_itself_failed = true;
        } else {
            violation("the hold's level was not written back at exit");
        }
    }
    return verdict;
}

json with_injection(const Scenario &scenario, const Injection &injection) {
    json world = scenario.world;
    if (injection.nth == 0) return world;
    if (!world.contains("faults")) world["faults"] = json::array();
    // Appended: a fault the scenario itself sets on the same call comes first.
    world["faults"].push_back(fault_entry(injection.call.c_str(), failure_of(injection.call), injection.nth));
    return world;
}

// Runs every injection, as many processes at once as there are cores.
class Pool {
public:
    struct Job {
        const Scenario *scenario;
        Injection injection;
    };
    using Done = std::function<void(const Job &, const Outcome &)>;

    explicit Pool(Done done) : done_(std::move(done)), width_(std::max(1u, std::thread::hardware_concurrency())) {}

    void add(const Job &job) {
        while (running_.size() >= width_) reap(true);
        RunOptions options;
        options.record = job.scenario->record;
        Running run{job,
                    std::make_unique<StartedRun>(with_injection(*job.scenario, job.injection), job.scenario->arguments,
                                                 options),
                    Clock::now()};
        running_.push_back(std::move(run));
    }

    void drain() {
        while (!running_.empty()) reap(true);
    }

private:
    struct Running {
        Job job;
        std::unique_ptr<StartedRun> run;
        Clock::time_point started;
    };

    void reap(bool block) {
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid > 0) {
                finish(pid, status, false);
                return;
            }
            for (Running &running : running_) {
                if (std::chrono::duration<double>(Clock::now() - running.started).count() > kRunTimeoutSeconds) {
                    kill(running.run->pid(), SIGKILL);
                    waitpid(running.run->pid(), &status, 0);
                    finish(running.run->pid(), status, true);
                    return;
                }
            }
            if (!block) return;
            std::vector<pid_t> pids;
            double left = kRunTimeoutSeconds;
            for (const Running &running : running_) {
                pids.push_back(running.run->pid());
                left = std::min(left, kRunTimeoutSeconds -
                                          std::chrono::duration<double>(Clock::now() - running.started).count());
            }
            wait_for_any_end(pids, std::max(left, 0.0));
        }
    }

    void finish(pid_t pid, int status, bool timed_out) {
        for (auto it = running_.begin(); it != running_.end(); ++it) {
            if (it->run->pid() != pid) continue;
            done_(it->job, it->run->finish(status, timed_out));
            running_.erase(it);
            return;
        }
    }

    Done done_;
    unsigned width_;
    std::vector<Running> running_;
};

}  // namespace
}  // namespace lidgate_test

namespace lidgate_test {
namespace {

// What one scenario's sweep found.
struct Swept {
    size_t injected = 0;
    size_t restore_faults = 0;
    size_t already_failing = 0;
    std::vector<std::string> failures;
};

// Runs one scenario clean, and then once for every call of its clean run failing.
Swept sweep(const Scenario &scenario) {
    Swept swept;
    Outcome clean;
    {
        Pool pool([&](const Pool::Job &job, const Outcome &outcome) {
            clean = outcome;
            for (const std::string &violation : judge(scenario, job.injection, outcome).violations) {
                swept.failures.push_back(std::string(scenario.name) + " (clean run): " + violation);
            }
        });
        pool.add({&scenario, {}});
        pool.drain();
    }

    Pool pool([&](const Pool::Job &job, const Outcome &outcome) {
        Verdict verdict = judge(scenario, job.injection, outcome);
        swept.restore_faults += verdict.restore_itself_failed ? 1 : 0;
        // A record that cannot be written keeps nobody from their display: the command
        // ends exactly as it did with the record written.
        if (job.injection.call == "rename" &&
            (outcome.status != clean.status || outcome.out != clean.out || outcome.err != clean.err)) {
            verdict.violations.push_back("a record not written changed how the command ended: status " +
                                         std::to_string(outcome.status) + ", " + outcome.out + outcome.err);
        }
        for (const std::string &violation : verdict.violations) {
            swept.failures.push_back(std::string(scenario.name) + ", " + job.injection.call + " call " +
                                     std::to_string(job.injection.nth) + " failing: " + violation);
        }
    });
    std::map<std::string, int> counts;
    for (const std::string &line : clean.trace) {
        if (line.rfind("exit ", 0) == 0) continue;
        if (row_of(call_of(line)) == nullptr) {
            swept.failures.push_back(std::string(scenario.name) +
                                     ": the trace names a call the simulator's table lacks: " + line);
        } else if (can_fail(call_of(line))) {
            ++counts[call_of(line)];
        }
    }
    for (const auto &[call, count] : counts) {
        for (int nth = 1; nth <= count; ++nth) {
            if (scenario_fails(scenario, call, nth)) {
                ++swept.already_failing;
                continue;
            }
            pool.add({&scenario, {call, nth}});
            ++swept.injected;
        }
    }
    pool.drain();
    return swept;
}

}  // namespace
}  // namespace lidgate_test

// fault_sweep              every scenario, a line for each as it is done
// fault_sweep NAME...      those scenarios (CTest runs each as a test of its own)
// fault_sweep --list       the scenarios' names, one a line
int main(int argc, char *argv[]) {
    using namespace lidgate_test;
    const auto started = Clock::now();
    const std::vector<Scenario> all = scenarios();
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const Scenario &scenario : all) std::printf("%s\n", scenario.name);
        return 0;
    }
    std::vector<const Scenario *> chosen;
    for (int index = 1; index < argc; ++index) {
        const auto found = std::find_if(all.begin(), all.end(),
                                        [&](const Scenario &scenario) { return argv[index] == std::string(scenario.name); });
        if (found == all.end()) {
            std::fprintf(stderr, "fault sweep: no scenario is named '%s' (fault_sweep --list names them)\n", argv[index]);
            return 2;
        }
        chosen.push_back(&*found);
    }
    if (chosen.empty()) {
        for (const Scenario &scenario : all) chosen.push_back(&scenario);
    }

    size_t injected = 0;
    size_t restore_faults = 0;
    size_t already_failing = 0;
    std::vector<std::string> failures;
    for (const Scenario *scenario : chosen) {
        const auto scenario_started = Clock::now();
        const Swept swept = sweep(*scenario);
        std::printf("fault sweep: %-45s %5zu faults, %zu violations, %.1f s\n", scenario->name, swept.injected,
                    swept.failures.size(),
                    std::chrono::duration<double>(Clock::now() - scenario_started).count());
        std::fflush(stdout);
        injected += swept.injected;
        restore_faults += swept.restore_faults;
        already_failing += swept.already_failing;
        failures.insert(failures.end(), swept.failures.begin(), swept.failures.end());
    }

    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("fault sweep: %zu scenarios, %zu faults injected, %zu violations, %.1f s\n", chosen.size(), injected,
                failures.size(), seconds);
    std::printf("  %zu faults hit the hold's own write-back at exit, which then cannot restore the level\n",
                restore_faults);
    std::printf("  %zu calls left out, which the scenario's own world already makes fail\n", already_failing);
    for (size_t shown = 0; shown < failures.size() && shown < 40; ++shown) std::printf("  %s\n", failures[shown].c_str());
    return failures.empty() ? 0 : 1;
}
