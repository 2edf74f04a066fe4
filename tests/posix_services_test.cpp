// The POSIX services that a Mac runs as they are, on the paths where the system says
// no: a descriptor that cannot leave the standard streams' numbers, a pipe whose ends
// cannot, a wait for a process that is not a child. Each runs in a child of its own
// when it lowers the descriptor limit or closes a standard stream.
#include "platform/posix_services.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool is_open(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

// No descriptor above 2 can exist until the limit is given back, before the child
// exits (a sanitizer or a coverage build writes its files then).
rlimit allow_only_the_standard_streams() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit before = limit;
    limit.rlim_cur = 3;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
    return before;
}

int with_limit_given_back(const rlimit &before, int status) {
    setrlimit(RLIMIT_NOFILE, &before);
    return status;
}

// A descriptor in 0..2 that cannot be moved up is closed, not left on a standard
// stream's number where the tool's output would land in it, and the reason is kept.
int descriptor_that_cannot_be_moved() {
    close(STDIN_FILENO);
    const int opened = open("/dev/null", O_RDONLY);
    if (opened != STDIN_FILENO) return 4;
    const rlimit before = allow_only_the_standard_streams();
    errno = 0;
    const int moved = posix::above_standard_streams(opened);
    const int error = errno;
    if (moved != -1) return with_limit_given_back(before, 5);
    if (error != EINVAL && error != EMFILE) return with_limit_given_back(before, 6);
    return with_limit_given_back(before, is_open(STDIN_FILENO) ? 7 : 0);
}

// A pipe whose ends land on 0 and 1 and cannot be moved up: both are closed and the
// error given, never a pipe on the standard streams.
int pipe_that_cannot_be_moved() {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    const rlimit before = allow_only_the_standard_streams();
    int ends[2] = {-1, -1};
    const int error = posix::open_output_pipe(ends);
    if (error != EINVAL && error != EMFILE) return with_limit_given_back(before, 4);
    if (ends[0] != -1 || ends[1] != -1) return with_limit_given_back(before, 5);
    return with_limit_given_back(before, is_open(STDIN_FILENO) || is_open(STDOUT_FILENO) ? 6 : 0);
}

TEST(PosixServices, DescriptorsThatCannotLeaveTheStandardNumbersAreClosed) {
    EXPECT_EXIT(std::exit(descriptor_that_cannot_be_moved()), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(pipe_that_cannot_be_moved()), testing::ExitedWithCode(0), "");
    // One that is not open at all stays refused.
    errno = 0;
    EXPECT_EQ(posix::above_standard_streams(1 << 20), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PosixServices, AWaitForAProcessThatIsNoChildSaysWhy) {
    const OwnCommandExit ended = posix::wait_for_child(getpid());
    EXPECT_EQ(ended.error, ECHILD);
    EXPECT_EQ(ended.exit_status, -1);
    EXPECT_EQ(ended.signal, 0);
}

TEST(PosixServices, AChildLeftRunningIsFoundRunningUntilItIsEnded) {
    // What the watch's spoken hint is run as: started, never waited for, ended when it
    // runs too long. Here it would sleep a minute.
    int ends[2];
    ASSERT_EQ(posix::open_output_pipe(ends), 0);
    char shell[] = "/bin/sh", dash_c[] = "-c", script[] = "sleep 60";
    char *const argv[] = {shell, dash_c, script, nullptr};
    char *const envp[] = {nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix::spawn_child(&child, "/bin/sh", argv, envp, ends[1]), 0);
    close(ends[1]);
    OwnCommandExit ended{};
    EXPECT_FALSE(posix::command_ended(child, &ended)) << "a minute's sleep has not ended at once";
    EXPECT_EQ(posix::signal_command_group(child, SIGKILL), 0);
    EXPECT_EQ(posix::wait_for_child(child).signal, SIGKILL);
    EXPECT_TRUE(posix::command_ended(child, &ended)) << "collected: no process of that number is ours any more";
    close(ends[0]);
}

TEST(PosixServices, EndingByASignalEndsByThatSignal) {
    // Counters of a coverage build are not written on this path: the process dies.
    EXPECT_EXIT(posix::end_by_signal(SIGTERM), testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
