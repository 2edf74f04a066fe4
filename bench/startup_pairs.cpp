// Times whole processes, two programs in alternation, pair by pair, so that whatever
// the machine does meanwhile falls on both alike:
//
//   startup_pairs <pairs> [--at-most <ratio>] <program A> [arguments] -- <program B> [arguments]
//
// Each run is timed from just before posix_spawn to the return of waitpid, with
// standard output to /dev/null. Within a pair the order alternates, A first in even
// pairs and B first in odd ones. Prints one line per program (median, mean, 10th and
// 90th percentile, in microseconds) and the ratios A/B of the medians and of the
// pairs' median. With --at-most, exits 1 when the median of the pair ratios exceeds
// the ratio given.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

extern char **environ;

namespace {

constexpr int kWarmUpPairs = 20;

struct Program {
    std::vector<char *> argv;  // null-terminated
};

double now_microseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// One whole run, in microseconds; exits on a program that fails, since its time would
// not be a start-up's.
double time_run(const Program &program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const double started = now_microseconds();
    const int spawned = posix_spawn(&child, program.argv[0], &actions, nullptr, program.argv.data(), environ);
    int status = 0;
    if (spawned == 0) waitpid(child, &status, 0);
    const double ended = now_microseconds();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "startup_pairs: %s did not run and exit with status 0\n", program.argv[0]);
        std::exit(1);
    }
    return ended - started;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

void report(const char *label, const Program &program, const std::vector<double> &times) {
    const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
    std::printf("%s %s: median %.1f us, mean %.1f us, p10 %.1f us, p90 %.1f us\n", label, program.argv[0],
                percentile(times, 0.5), mean, percentile(times, 0.1), percentile(times, 0.9));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: startup_pairs <pairs> [--at-most <ratio>] <program A> [arguments] -- "
                             "<program B> [arguments]\n");
        return 2;
    }
    const long pairs = std::atol(argv[1]);
    int first_program = 2;
    double at_most = 0;
    if (std::strcmp(argv[2], "--at-most") == 0) {
        at_most = std::atof(argv[3]);
        first_program = 4;
    }
    Program a;
    Program b;
    Program *filling = &a;
    for (int index = first_program; index < argc; ++index) {
        if (std::strcmp(argv[index], "--") == 0 && filling == &a) {
            filling = &b;
            continue;
        }
        filling->argv.push_back(argv[index]);
    }
    if (pairs < 1 || (first_program == 4 && !(at_most > 0)) || a.argv.empty() || b.argv.empty()) {
        std::fprintf(stderr, "startup_pairs: need a number of pairs, a positive ratio after --at-most, "
                             "and two programs\n");
        return 2;
    }
    a.argv.push_back(nullptr);
    b.argv.push_back(nullptr);

    for (int pair = 0; pair < kWarmUpPairs; ++pair) {
        time_run(a);
        time_run(b);
    }
    std::vector<double> times_a;
    std::vector<double> times_b;
    std::vector<double> ratios;
    for (long pair = 0; pair < pairs; ++pair) {
        double time_a = 0;
        double time_b = 0;
        if (pair % 2 == 0) {
            time_a = time_run(a);
            time_b = time_run(b);
        } else {
            time_b = time_run(b);
            time_a = time_run(a);
        }
        times_a.push_back(time_a);
        times_b.push_back(time_b);
        ratios.push_back(time_a / time_b);
    }
    report("A", a, times_a);
    report("B", b, times_b);
    std::printf("A/B: ratio of medians %.3f, median of pair ratios %.3f, over %ld pairs\n",
                percentile(times_a, 0.5) / percentile(times_b, 0.5), percentile(ratios, 0.5), pairs);
    if (at_most > 0 && percentile(ratios, 0.5) > at_most) {
        std::printf("A/B: over %.3f\n", at_most);
        return 1;
    }
    return 0;
}
