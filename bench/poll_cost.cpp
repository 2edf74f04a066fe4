// What one poll costs: the tool's own operations run against a simulated world held
// in memory (no file, no trace), timed with Google Benchmark, or repeated a fixed
// number of times for callgrind to count instructions (bench/run-poll-cost):
//
//   lidgate_bench [Google Benchmark options]
//   lidgate_bench --repeat <operation> <count>
//
// The time includes the simulator answering every platform call; callgrind's counts
// tell the tool's instructions from the simulator's.
#include "cli/skylight_binding.h"
#include "observe/assessment.h"
#include "observe/snapshot.h"
#include "platform/skylight.h"
#include "switching/on.h"

#include "lidgate_sim/session.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using json = nlohmann::json;

constexpr CGDirectDisplayID kPanel = 1;
constexpr float kNoRestoreBrightness = -1.0f;
// A lit panel is confirmed in the third poll of the wait.
constexpr int kPollsOfALitWait = 3;

// The laptop panel and one external monitor.
json typical_world() { return lidgate_sim::default_world(); }

// As full as a list may be and still be surveyed: 63 listed IDs (the panel and 62
// external monitors), and four backlight services, the panel's last, so that every
// look-up for the panel walks all four.
json crowded_world() {
    json world = lidgate_sim::default_world();
    json &displays = world["displays"];
    for (uint32_t id = 3; id <= 63; ++id) {
        displays.push_back({{"id", id},
                            {"vendor", 7789},
                            {"model", 30000 + id},
                            {"bounds", {1512 + 2560 * (id - 2), 0, 2560, 1440}}});
    }
    json panel_service = world["backlight_services"][0];
    json services = json::array();
    for (int product = 1; product <= 3; ++product) {
        json other = panel_service;
        other["properties"]["DisplayProductID"] = product;
        services.push_back(other);
    }
    services.push_back(panel_service);
    world["backlight_services"] = services;
    return world;
}

// Starts the simulated session on `world` and binds the private calls, as the tool's
// entry does before its first snapshot.
SkyLightCalls start(const json &world) {
    lidgate_sim::use_in_memory_world(world);
    return bind_skylight_calls();
}

// Each operation's fixture fails loudly: a number measured on the wrong path is worse
// than none.
bool surveys_the_panel(const SkyLightCalls &calls, uint32_t expected_externals) {
    const DisplaySnapshot snapshot = snapshot_displays(calls, 0);
    return snapshot.builtin == kPanel && !snapshot.ambiguous && snapshot.awake_externals == expected_externals;
}

void BM_SnapshotTypical(benchmark::State &state) {
    const SkyLightCalls calls = start(typical_world());
    if (!surveys_the_panel(calls, 1)) return state.SkipWithError("the typical world is not what it claims");
    for (auto _ : state) benchmark::DoNotOptimize(snapshot_displays(calls, 0));
}

void BM_SnapshotCrowded(benchmark::State &state) {
    const SkyLightCalls calls = start(crowded_world());
    if (!surveys_the_panel(calls, 62)) return state.SkipWithError("the crowded world is not what it claims");
    for (auto _ : state) benchmark::DoNotOptimize(snapshot_displays(calls, 0));
}

void BM_AssessBuiltin(benchmark::State &state) {
    start(typical_world());
    if (!assess_builtin_display(kPanel, false)) return state.SkipWithError("the panel does not assess lit");
    for (auto _ : state) benchmark::DoNotOptimize(assess_builtin_display(kPanel, false));
}

// One iteration is a whole lit wait, three polls; the counter gives the time per poll.
void BM_OnConfirmationPoll(benchmark::State &state) {
    const SkyLightCalls calls = start(typical_world());
    if (!wait_for_lit_builtin(calls, kPanel, kNoRestoreBrightness)) {
        return state.SkipWithError("the lit wait did not succeed");
    }
    for (auto _ : state) benchmark::DoNotOptimize(wait_for_lit_builtin(calls, kPanel, kNoRestoreBrightness));
    state.counters["per_poll"] = benchmark::Counter(kPollsOfALitWait, benchmark::Counter::kIsIterationInvariantRate |
                                                                          benchmark::Counter::kInvert);
}

BENCHMARK(BM_SnapshotTypical);
BENCHMARK(BM_SnapshotCrowded);
BENCHMARK(BM_AssessBuiltin);
BENCHMARK(BM_OnConfirmationPoll);

// The fixed-count mode. Callgrind collects inside measured_repetitions only, so the
// setup and the warm-up run (which starts the session) stay out of the count.
enum class Operation { snapshot_typical, snapshot_crowded, assess_builtin, on_lit_wait };

struct Named {
    const char *name;
    Operation operation;
};

constexpr Named kOperations[] = {
    {"snapshot_typical", Operation::snapshot_typical},
    {"snapshot_crowded", Operation::snapshot_crowded},
    {"assess_builtin", Operation::assess_builtin},
    {"on_lit_wait", Operation::on_lit_wait},
};

bool run_once(Operation operation, const SkyLightCalls &calls) {
    switch (operation) {
        case Operation::snapshot_typical: return surveys_the_panel(calls, 1);
        case Operation::snapshot_crowded: return surveys_the_panel(calls, 62);
        case Operation::assess_builtin: return assess_builtin_display(kPanel, false);
        case Operation::on_lit_wait: return wait_for_lit_builtin(calls, kPanel, kNoRestoreBrightness);
    }
    return false;
}

[[gnu::noinline]] bool measured_repetitions(Operation operation, const SkyLightCalls &calls, long count) {
    bool all = true;
    for (long done = 0; done < count; ++done) all = run_once(operation, calls) && all;
    return all;
}

int repeat(std::string_view name, long count) {
    for (const Named &named : kOperations) {
        if (name != named.name) continue;
        const json world = named.operation == Operation::snapshot_crowded ? crowded_world() : typical_world();
        const SkyLightCalls calls = start(world);
        if (!run_once(named.operation, calls) || !measured_repetitions(named.operation, calls, count)) {
            std::fprintf(stderr, "lidgate_bench: %s did not give the expected result\n", named.name);
            return 1;
        }
        std::printf("%s x%ld\n", named.name, count);
        return 0;
    }
    std::fprintf(stderr, "lidgate_bench: no operation named %.*s\n", static_cast<int>(name.size()), name.data());
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--repeat") == 0) {
        if (argc != 4 || std::atol(argv[3]) < 1) {
            std::fprintf(stderr, "usage: lidgate_bench --repeat <operation> <count>\n");
            return 2;
        }
        return repeat(argv[2], std::atol(argv[3]));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
