// The built programs as a user runs them: lidgate against world files, and
// lidgate-sim editing the world, also while another process holds it.
#include "harness.h"
#include "worlds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

namespace lidgate_test {
namespace {

// /dev/null, open for the standard descriptors of a program whose output is not read.
class NullDevice {
public:
    // Opened for both reading and writing because one descriptor stands in for all three streams:
    // reads give end of file at once and writes are discarded.
    NullDevice() : descriptor_(open("/dev/null", O_RDWR | O_CLOEXEC)) {}
    ~NullDevice() { close(descriptor_); }
    // A copy would hold the same descriptor number, and the second destructor would then close it
    // again, perhaps after another file had taken it over.
    NullDevice(const NullDevice &) = delete;
    NullDevice &operator=(const NullDevice &) = delete;
    // The caller borrows these numbers, so the object must live until the program has been started
    // with them.
    Descriptors all() const { return {descriptor_, descriptor_, descriptor_}; }

private:
    int descriptor_;
};

// True while `process` is blocked asking for a lock that another holds: the kernel
// lists such a request with an arrow.
bool waits_for_a_lock(pid_t process) {
    std::istringstream locks(read_text("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mode, access, owner;
        // A waiting request reads like "1: -> FLOCK ADVISORY WRITE 4711 ...", so the sixth field
        // is the process ID. A lock that is held has no arrow, which puts "FLOCK" in the second
        // field and makes the comparison below fail.
        fields >> number >> arrow >> kind >> mode >> access >> owner;
        if (arrow == "->" && owner == std::to_string(process)) return true;
    }
    return false;
}

Outcome lidgate(const json &world, const std::vector<std::string> &arguments) {
    return run_program(lidgate_binary(), world, arguments);
}

TEST(EndToEnd, SelectionAndBindingFailuresEndWithOneLine) {
    // Setting display_list directly replaces the list otherwise derived from the displays, so the
    // tool meets 64 IDs although the world describes no such number of displays.
    json long_list = json::array();
    for (int id = 1; id <= 64; ++id) long_list.push_back(id);
    struct Case {
        const char *why;
        json world;
        const char *line;
    };
    const Case cases[] = {
        {"no built-in display", world_of({monitor(2)}),
         "No built-in display was found. Open the MacBook lid and run this in a local desktop session."},
        {"two built-in displays", world_of({panel(1), panel(3), monitor(2)}),
         "More than one built-in display was reported."},
        {"SkyLight missing", with(default_world(), {{"libraries", {{"skylight", false}}}}),
         "Could not load the macOS SkyLight framework."},
        {"a list too long", with(default_world(), {{"display_list", long_list}}),
         "Too many displays to identify the built-in display safely."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = lidgate(c.world, {"status"});
        // Status 1 is the tool's own refusal in a usable world; a world that cannot be used ends
        // with 2 instead.
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, std::string(c.line) + "\n");
        expect_nothing_left(outcome);
    }
}

TEST(EndToEnd, HelpTouchesNoWorldAtAll) {
    const Outcome outcome = lidgate(json(), {"--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.trace.empty());
    EXPECT_TRUE(outcome.world.is_discarded()) << "no world file was created";
}

TEST(EndToEnd, AMissingWorldFileIsCreatedWithTheDefaultWorld) {
    const Outcome outcome = lidgate(json(), {"verify"});
    // Only the displays are compared, so the run may change other members of the world. The exit
    // status is left unchecked, and standard error is printed if the comparison fails.
    EXPECT_EQ(outcome.world["displays"], [] {
        json displays = default_world()["displays"];
        return displays;
    }()) << outcome.err;
}

TEST(EndToEnd, AWorldThatCannotBeUsedStopsWithStatusTwoAndStaysAsItWas) {
    struct Case {
        const char *why;
        std::string text;
    };
    // The first text breaks off in the middle of the JSON; the others parse but break a rule about
    // their content. They are kept as raw text because a json value could not hold the first one.
    const Case cases[] = {
        {"not JSON", "{\"displays\": ["},
        {"a flag of the wrong kind", R"({"displays": [{"id": 1, "online": "yes"}]})"},
        {"a display without an ID", R"({"displays": [{"builtin": 1}]})"},
        {"an object result for a call that returns an object",
         R"({"faults": [{"call": "CGWindowListCopyWindowInfo", "result": 5}]})"},
        {"a null result for a call that returns a code", R"({"faults": [{"call": "SLSGetDisplayList", "result": null}]})"},
        {"a fault on a release", R"({"faults": [{"call": "CFRelease", "result": 1}]})"},
        {"a fault on a call the platform does not have", R"({"faults": [{"call": "CGDisplayIsHappy", "result": 1}]})"},
        {"an event that is no JSON pointer", R"({"events": [{"at_us": 0, "set": "displays", "value": 1}]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory scratch;
        const std::string world = scratch.path("world.json");
        write_text(world, c.text);
        const NullDevice null;
        EXPECT_EQ(wait_for_exit(start_program(lidgate_binary(), {"status"}, world, "", null.all())).status, 2);
        // The comparison is of the text itself, so even writing the same content back in another
        // layout would fail.
        EXPECT_EQ(read_text(world), c.text);
    }
}

TEST(EndToEnd, TheWorldErrorIsOneLineOnStandardError) {
    const Outcome outcome = run_program(lidgate_binary(), json::parse(R"({"clock_us": -5})"), {"status"});
    EXPECT_EQ(outcome.status, 2);
    // Counting newlines demands that the line is ended as well: a message without its newline
    // counts as 0, and one spread over two lines as 2.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_NE(outcome.err.find("/clock_us"), std::string::npos);
}

TEST(LidgateSim, ShowsTheWorldWithDefaultsAndTheDerivedList) {
    const Outcome outcome = run_program(lidgate_sim_binary(), world_of({panel(1), with(monitor(2), {{"listed", false}})}),
                                        {"show"});
    // An assertion rather than an expectation, since parsing the output of a failed run could
    // throw and hide the error text.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const json shown = json::parse(outcome.out);
    // Display 2 is unlisted, so only ID 1 remains in the list, while the next check finds that
    // display still shown as online.
    EXPECT_EQ(shown["display_list"], json({1}));
    EXPECT_EQ(shown["displays"][1]["online"], 1);
    EXPECT_FALSE(outcome.world.contains("display_list")) << "the derived list is never written back";
}

TEST(LidgateSim, SetsLoadsAndResets) {
    ScratchDirectory scratch;
    // Every run here gets a world of its own, so no edit carries over to the next step.
    const Outcome set = run_program(lidgate_sim_binary(), default_world(), {"set", "/displays/0/brightness", "0.25"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.world["displays"][0]["brightness"], 0.25);

    // The value is read as JSON: the inner quotes make it the string "yes", which is the wrong
    // kind for a flag.
    const Outcome wrong = run_program(lidgate_sim_binary(), default_world(), {"set", "/displays/0/online", "\"yes\""});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.world["displays"][0]["online"], 1) << "a refused edit leaves the file as it was";

    write_text(scratch.path("other.json"), world_of({panel(5)}).dump());
    const Outcome load = run_program(lidgate_sim_binary(), default_world(), {"load", scratch.path("other.json")});
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.world["displays"][0]["id"], 5);

    // Starting from a panel with ID 5 makes sure that a reset which did nothing would be noticed.
    const Outcome reset = run_program(lidgate_sim_binary(), world_of({panel(5)}), {"reset"});
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(reset.world["displays"], default_world()["displays"]);
}

TEST(LidgateSim, WaitsForTheLockThatAnotherProcessHolds) {
    ScratchDirectory scratch;
    const std::string world = scratch.path("world.json");
    write_text(world, default_world().dump());
    // The lock is taken on a file beside the world, not on the world file itself, and O_CREAT is
    // needed because nothing has made it yet in this new directory.
    const int lock = open((world + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    const NullDevice null;
    const pid_t editor =
        start_program(lidgate_sim_binary(), {"set", "/displays/0/brightness", "0.5"}, world, "", null.all());
    // The wait also ends if the editor exits, so an editor that ignored the lock fails the next
    // check instead of keeping the test waiting.
    wait_until(scratch.root(), [&] { return waits_for_a_lock(editor) || has_ended(editor); });
    EXPECT_TRUE(waits_for_a_lock(editor)) << "the edit waits while the world is held";
    EXPECT_EQ(json::parse(read_text(world))["displays"][0]["brightness"], 0.75);

    // A flock belongs to the open file, which a forked child may share. Unlocking releases it
    // outright, whereas closing alone would keep it held while another copy stayed open.
    flock(lock, LOCK_UN);
    close(lock);
    EXPECT_EQ(wait_for_exit(editor).status, 0);
    EXPECT_EQ(json::parse(read_text(world))["displays"][0]["brightness"], 0.5);
}

TEST(LidgateSim, ConcurrentEditsAndRunsNeverLeaveAHalfWrittenFile) {
    ScratchDirectory scratch;
    const std::string world = scratch.path("world.json");
    write_text(world, default_world().dump());
    const NullDevice null;
    std::vector<pid_t> children;
    // Even rounds edit the window number and odd rounds run the tool on the same file, all started
    // before the first is waited for so that they can overlap.
    for (int round = 0; round < 20; ++round) {
        children.push_back(round % 2 == 0 ? start_program(lidgate_sim_binary(),
                                                          {"set", "/windows/0/number", std::to_string(round)}, world,
                                                          "", null.all())
                                          : start_program(lidgate_binary(), {"status"}, world, "", null.all()));
    }
    for (const pid_t child : children) {
        const Exit exit = wait_for_exit(child);
        EXPECT_TRUE(exit.status == 0 || exit.status == 1) << "status " << exit.status << ", signal " << exit.signal;
    }
    // With exceptions turned off, a half-written file yields a discarded value, which the
    // assertion reports before the contents are used.
    const json final_world = json::parse(read_text(world), nullptr, false);
    ASSERT_FALSE(final_world.is_discarded());
    // Scheduling decides which edit lands last, so no exact number can be expected. The edits
    // write 0, 2, 4 and so on up to 18, hence the check for an even one.
    EXPECT_EQ(final_world["windows"][0]["number"].get<int>() % 2, 0);
}

}  // namespace
}  // namespace lidgate_test
