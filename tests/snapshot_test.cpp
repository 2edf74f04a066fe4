// The survey of the display list: which display is the built-in panel, which
// external display takes over, how many are awake; the backlight look-up that ranks
// candidates; and how the entry retries and refuses a survey.
#include "cli/skylight_binding.h"
#include "observe/snapshot.h"

#include "harness.h"
#include "worlds.h"

#include "lidgate_sim/trace_format.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace lidgate_test {
namespace {

// Runs the commands' survey in a child and returns its result as one line of text, since the
// child's variables do not reach the test. The lambda ends with 0, so any other status means that
// snapshot_displays ended the process before the line was printed;
// EndsTheRunWhenTheListCannotBeTrusted relies on this.
Outcome survey(const json &world, CGDirectDisplayID preferred) {
    return run_in_child(world, [preferred] {
        const DisplaySnapshot snapshot = snapshot_displays(bind_skylight_calls(), preferred);
        std::printf("builtin=%u external=%u ambiguous=%d awake=%u\n", snapshot.builtin, snapshot.external,
                    snapshot.ambiguous, snapshot.awake_externals);
        return 0;
    });
}

// Going through a vector gives a JSON array of plain numbers in the given order with duplicates
// kept, so {1, 2, 1} really lists display 1 twice.
json listing(std::initializer_list<uint32_t> ids) { return json(std::vector<uint32_t>(ids)); }


// Yields the IDs 1 to count, or an empty array for 0. The worlds it is used with describe displays
// 1 and 2 alone, so the higher IDs name nothing, and the row with 63 of them still expects
// awake=1.
json many_ids(uint32_t count) {
    json ids = json::array();
    for (uint32_t id = 1; id <= count; ++id) ids.push_back(id);
    return ids;
}

// One world with the line that survey must print for it. A preferred of 0 stands for no
// preference. The snapshot text has no newline, because one test adds it and the other compares a
// line already split off.
struct Selection {
    const char *why;
    json world;
    CGDirectDisplayID preferred;
    const char *snapshot;
};

// The table feeds two tests, so a new row must hold for the commands' survey and for the watch's
// survey alike. The scores in the labels add up as follows: 8 for a matching backlight, 4 for
// online and active or 2 for online alone, 0 for offline, and 1 for being preferred among the
// listed candidates.
std::vector<Selection> selections() {
    // Without a backlight service both panels score 4, which is a tie and gives builtin=0.
    // Preferring panel 3 lifts it to 5 and settles the tie.
    const json two_panels = world_of({panel(1), panel(3), monitor(2)});
    // Panel 3 gets another vendor and model so that the one backlight service matches panel 1
    // alone. Panel 1 then scores 8 while offline, and panel 3 scores 4 while active.
    const json offline_with_backlight = world_of(
        {with(panel(1), {{"online", 0}, {"active", 0}}), with(panel(3), {{"vendor", 1}, {"model", 1}}), monitor(2)},
        {backlight()});
    // Several rows fix when an unlisted preferred display may step in. It does so when no
    // candidate is listed, when it outscores the listed one (8 to 0), when it outscores an online
    // tie, or when it equals an offline tie (0 to 0). Being preferred does not help it here: in
    // the row with panels 1 and 9, both active and without a backlight, the listed panel 1 stays.
    return {
        {"an empty list names nothing", with(world_of({panel(1)}), {{"display_list", json::array()}}), 0,
         "builtin=0 external=0 ambiguous=0 awake=0"},
        {"an empty list falls back to a built-in preferred display",
         with(world_of({panel(1)}), {{"display_list", json::array()}}), 1, "builtin=1 external=0 ambiguous=0 awake=0"},
        {"the default world: panel and main monitor", default_world(), 0, "builtin=1 external=2 ambiguous=0 awake=1"},
        {"two equal candidates are ambiguous; the externals are still counted", two_panels, 0,
         "builtin=0 external=2 ambiguous=1 awake=1"},
        {"the preferred one of two equal candidates wins, 5 to 4", two_panels, 3,
         "builtin=3 external=2 ambiguous=0 awake=1"},
        {"a later candidate with a backlight beats an earlier tie",
         world_of({with(panel(3), {{"vendor", 1}}), with(panel(4), {{"vendor", 1}}), panel(1), monitor(2)},
                  {backlight()}),
         0, "builtin=1 external=2 ambiguous=0 awake=1"},
        {"an offline candidate with a backlight (8) beats an active one without (4)", offline_with_backlight, 0,
         "builtin=1 external=2 ambiguous=0 awake=1"},
        {"online but inactive (2) beats offline (0)",
         world_of({with(panel(1), {{"online", 0}}), with(panel(3), {{"active", 0}}), monitor(2)}), 0,
         "builtin=3 external=2 ambiguous=0 awake=1"},
        {"the same ID listed twice is no tie", with(world_of({panel(1), monitor(2)}), {{"display_list", listing({1, 2, 1})}}),
         0, "builtin=1 external=2 ambiguous=0 awake=1"},
        {"a virtual display calling itself built-in is neither chosen nor counted",
         world_of({with(virtual_display(5), {{"builtin", 1}}), virtual_display(6), monitor(2)}), 0,
         "builtin=0 external=2 ambiguous=0 awake=1"},
        {"the virtual vendor with another model is a real display",
         world_of({panel(1), with(virtual_display(6), {{"model", 7}})}), 0, "builtin=1 external=6 ambiguous=0 awake=1"},
        {"a listed candidate is not replaced by another preferred display",
         world_of({panel(1), with(panel(9), {{"listed", false}}), monitor(2)}, {backlight()}),
         9, "builtin=1 external=2 ambiguous=0 awake=1"},
        {"an unlisted preferred panel with a backlight (8) beats a listed stale entry, offline, without one (0)",
         world_of({with(panel(5), {{"online", 0}, {"active", 0}, {"vendor", 1}, {"model", 2}}),
                   with(panel(1), {{"listed", false}, {"online", 0}, {"active", 0}}), monitor(2)},
                  {backlight()}),
         1, "builtin=1 external=2 ambiguous=0 awake=1"},
        {"an unlisted preferred display as good as the listed candidate does not take its place",
         world_of({with(panel(1), {{"vendor", 1}}), with(panel(9), {{"listed", false}, {"vendor", 1}}), monitor(2)}), 9,
         "builtin=1 external=2 ambiguous=0 awake=1"},
        {"an ambiguous survey takes no fallback",
         world_of({panel(1), panel(3), with(panel(9), {{"listed", false}}), monitor(2)}), 9,
         "builtin=0 external=2 ambiguous=1 awake=1"},
        {"two listed candidates that tie online give way to an unlisted preferred display that scores higher",
         world_of({with(panel(1), {{"vendor", 1}}), with(panel(3), {{"vendor", 1}}), with(panel(9), {{"listed", false}}),
                   monitor(2)},
                  {backlight()}),
         9, "builtin=9 external=2 ambiguous=0 awake=1"},
        {"two offline leftovers that tie give way to an unlisted preferred display as good as they are",
         world_of({with(panel(5), {{"online", 0}, {"active", 0}}), with(panel(6), {{"online", 0}, {"active", 0}}),
                   with(panel(1), {{"listed", false}, {"online", 0}, {"active", 0}}), monitor(2)}),
         1, "builtin=1 external=2 ambiguous=0 awake=1"},
        {"a preferred display that is not built-in is no fallback", world_of({monitor(2)}), 2,
         "builtin=0 external=2 ambiguous=0 awake=1"},
        {"a preferred virtual display is no fallback",
         world_of({with(virtual_display(5), {{"builtin", 1}, {"listed", false}}), monitor(2)}), 5,
         "builtin=0 external=2 ambiguous=0 awake=1"},
        {"the fallback needs neither a listing nor the panel online",
         world_of({with(panel(1), {{"listed", false}, {"online", 0}}), monitor(2)}), 1,
         "builtin=1 external=2 ambiguous=0 awake=1"},
        {"the main display takes over among three awake externals",
         world_of({panel(1), monitor(2), monitor(3, true), monitor(4)}), 0, "builtin=1 external=3 ambiguous=0 awake=3"},
        {"without a main display the first awake external takes over",
         world_of({panel(1), monitor(2), monitor(3), monitor(4)}), 0, "builtin=1 external=2 ambiguous=0 awake=3"},
        {"asleep or inactive externals are not awake",
         world_of({panel(1), with(monitor(2), {{"asleep", 1}}), with(monitor(3), {{"active", 0}}), monitor(4)}), 0,
         "builtin=1 external=4 ambiguous=0 awake=1"},
        {"a built-in answer of 2 makes an external display; an asleep answer of 2 is asleep",
         world_of({with(panel(1), {{"builtin", 2}}), with(monitor(2), {{"asleep", 2}})}), 0,
         "builtin=0 external=1 ambiguous=0 awake=1"},
        {"an online answer of 2 is not online: the candidate scores 0 and still wins alone",
         world_of({with(panel(1), {{"online", 2}}), monitor(2)}), 0, "builtin=1 external=2 ambiguous=0 awake=1"},
        {"any non-zero main answer counts", world_of({panel(1), monitor(2), with(monitor(3), {{"main", -1}})}), 0,
         "builtin=1 external=3 ambiguous=0 awake=2"},
        {"a list of 63 IDs is surveyed", with(world_of({panel(1), monitor(2)}), {{"display_list", many_ids(63)}}), 0,
         "builtin=1 external=2 ambiguous=0 awake=1"},
    };
}

// Each row runs in a child of its own, so nothing that one survey leaves in memory can affect the
// next.
TEST(Snapshot, SelectsTheBuiltInDisplayByBacklightStateAndPreference) {
    for (const Selection &selection : selections()) {
        SCOPED_TRACE(selection.why);
        const Outcome outcome = survey(selection.world, selection.preferred);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        // The whole output is compared, newline included, so a stray extra line fails the row as
        // well as a wrong number does.
        EXPECT_EQ(outcome.out, std::string(selection.snapshot) + "\n");
        expect_nothing_left(outcome);
    }
}

// The survey as the watch makes it, to the depth of the configuration, printed as
// the snapshot is, with where it found the panel.
Outcome survey_configuration(const json &world, CGDirectDisplayID preferred, const MonitorChoice &choice = kEveryMonitor) {
    // The choice is captured by reference. That holds because the outcome returned is that of the
    // finished child, so the caller's object, or the default, is still alive while the lambda
    // runs.
    return run_in_child(world, [preferred, &choice] {
        DisplaySurvey found;
        // Unlike snapshot_displays, this call hands an error back to its caller. The result is
        // read only after kCGErrorSuccess.
        if (survey_displays(bind_skylight_calls(), preferred, choice, SurveyDepth::configuration, &found) !=
            kCGErrorSuccess) {
            // A status of 2 keeps a returned error apart from the status 1 with which the
            // commands' survey ends the process.
            return 2;
        }
        const DisplaySnapshot &snapshot = found.snapshot;
        // The format must stay the same as in survey, because the first line printed here is
        // compared with the table's snapshot text.
        std::printf("builtin=%u external=%u ambiguous=%d awake=%u\n", snapshot.builtin, snapshot.external,
                    snapshot.ambiguous, snapshot.awake_externals);
        // The cast lets the enumeration be printed with %d, and the expected texts depend on its
        // numbers: 0 for a panel found in the list, 1 for one found through its mirror set, 2 for
        // one that is in neither. A passed_over of 0 means that no monitor was passed over.
        std::printf("place=%d passed_over=%u\n", static_cast<int>(found.panel), found.first_passed_over);
        return 0;
    });
}

// Counts walks by the one call that starts each search for services. A scored candidate costs one
// walk, so two scored candidates give 2.
size_t registry_walks(const Outcome &outcome) { return calls_of(outcome, "IOServiceGetMatchingServices").size(); }

TEST(Survey, ToTheDepthOfTheConfigurationChoosesAsTheCommandsDo) {
    // Every world of the commands' table: the watch names the panel, the monitor and
    // the count the commands would, and walks the registry only where the choice could
    // differ (more than one candidate, or an unlisted preferred display besides one).
    for (const Selection &selection : selections()) {
        SCOPED_TRACE(selection.why);
        // The same world is surveyed twice, in separate children, so the second survey starts from
        // the same state as the first.
        const Outcome commands = survey(selection.world, selection.preferred);
        const Outcome watch = survey_configuration(selection.world, selection.preferred);
        EXPECT_EQ(watch.status, 0) << watch.err;
        // Only the first line is compared, as the second has no counterpart in the table. Using
        // at(0) turns empty output into an exception, and so a failed test, instead of an invalid
        // read.
        EXPECT_EQ(lines_of(watch.out).at(0), selection.snapshot);
        expect_nothing_left(watch);
        // This is only an upper bound, because the table holds no walk counts. The exact numbers
        // are pinned by the next test.
        EXPECT_LE(registry_walks(watch), registry_walks(commands));
    }
}

TEST(Survey, ToTheDepthOfTheConfigurationWalksTheRegistryOnlyWhereTheChoiceCouldDiffer) {
    struct Case {
        const char *why;
        json world;
        CGDirectDisplayID preferred;
        size_t walks;
        const char *found;
    };
    // The listed panel 5 is offline and its vendor and model match no service, so it scores 0. The
    // unlisted panel 1 is offline too but has the backlight, so it scores 8 and wins when
    // preferred.
    const json stale_and_unlisted_panel =
        world_of({with(panel(5), {{"online", 0}, {"active", 0}, {"vendor", 1}, {"model", 2}}),
                  with(panel(1), {{"listed", false}, {"online", 0}, {"active", 0}}), monitor(2)},
                 {backlight()});
    // Panel 1 mirrors monitor 2 and both are flagged as members of the set. The monitor still
    // counts as awake; what changes against the default world is the place, from 0 to 1.
    const json mirrored = world_of({with(panel(1), {{"mirrors", 2}, {"in_mirror_set", 1}}),
                                    with(monitor(2), {{"in_mirror_set", 1}})},
                                   {backlight()});
    // A lone candidate needs no score, so those rows expect 0 walks even though a backlight may be
    // there to find. With two candidates the choice depends on the scores: panel 1 gets 8 + 4 =
    // 12, panel 3 with its foreign vendor gets 4, and 2 walks are spent.
    const Case cases[] = {
        {"the panel listed alone is chosen unscored", default_world(), 0, 0,
         "builtin=1 external=2 ambiguous=0 awake=1\nplace=0 passed_over=0\n"},
        {"the same, preferred and listed", default_world(), 1, 0,
         "builtin=1 external=2 ambiguous=0 awake=1\nplace=0 passed_over=0\n"},
        {"a mirrored panel is found in its mirror set", mirrored, 1, 0,
         "builtin=1 external=2 ambiguous=0 awake=1\nplace=1 passed_over=0\n"},
        {"a stale entry and the unlisted panel the record proved: both scored, the panel wins, out",
         stale_and_unlisted_panel, 1, 2, "builtin=1 external=2 ambiguous=0 awake=1\nplace=2 passed_over=0\n"},
        {"two candidates: each scored", world_of({panel(1), with(panel(3), {{"vendor", 1}}), monitor(2)}, {backlight()}),
         0, 2, "builtin=1 external=2 ambiguous=0 awake=1\nplace=0 passed_over=0\n"},
        {"the panel unlisted, no candidate listed: it stands in, out, unscored",
         world_of({with(panel(1), {{"listed", false}, {"online", 0}}), monitor(2)}), 1, 0,
         "builtin=1 external=2 ambiguous=0 awake=1\nplace=2 passed_over=0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = survey_configuration(c.world, c.preferred);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, c.found);
        // Equality matters in both directions: a walk too many is wasted work, and one too few
        // means that a candidate was chosen without being compared.
        EXPECT_EQ(registry_walks(outcome), c.walks);
        expect_nothing_left(outcome);
    }
}

TEST(Survey, TheMonitorForAMirrorIsOneTheChoiceTakes) {
    // A chosen DEL and an EPS that is the main display: with "--only DEL" the panel's
    // desktop goes to the DEL, and the EPS is passed over; with every monitor counted,
    // to the main one, as the commands choose.
    const json world = world_of({panel(1), with(monitor(2), {{"vendor", 0x10AC}}),
                                 with(monitor(3, true), {{"vendor", 0x1E6D}})},
                                {backlight()});
    // Starts from a copy of the choice that takes every monitor, so that the one pattern added
    // below is the only difference between the two surveys.
    MonitorChoice only_dell = kEveryMonitor;
    // The first value equals the vendor given to monitor 2, so monitor 3 does not match. The entry
    // is filled in place, and the count on the next line has to be raised along with it.
    only_dell.only.patterns[0] = {0x10AC, 0, 0, 1};
    only_dell.only.count = 1;
    const Outcome chosen = survey_configuration(world, 1, only_dell);
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    // The passed-over monitor is missing from the awake count too: awake=1 here against awake=2 in
    // the second survey, although both monitors are awake in both.
    EXPECT_EQ(chosen.out, "builtin=1 external=2 ambiguous=0 awake=1\nplace=0 passed_over=3\n");
    expect_nothing_left(chosen);
    const Outcome every = survey_configuration(world, 1);
    // With nothing excluded, being the main display decides, so monitor 3 wins over monitor 2,
    // which is listed earlier.
    EXPECT_EQ(every.out, "builtin=1 external=3 ambiguous=0 awake=2\nplace=0 passed_over=0\n");
}

// The order of the questions is online, active, asleep, main, and the first failed one ends the
// matter for that display. Each display in this world fails at a chosen point, so the trace shows
// where the questions stopped.
TEST(Snapshot, QueriesOnlyWhatEachTestNeeds) {
    // An offline candidate is never asked whether it is active; an external display
    // that fails a test is asked nothing further.
    const Outcome outcome = survey(
        world_of({with(panel(1), {{"online", 0}}), with(monitor(2), {{"online", 0}}), with(monitor(3), {{"active", 0}})}),
        0);
    // Displays 1 and 2 are offline and drop out before this question. Only display 3 is asked, and
    // the trace must hold that single call with its answer of 0.
    EXPECT_EQ(calls_of(outcome, "CGDisplayIsActive"),
              (std::vector<std::string>{lidgate_sim::trace_line("CGDisplayIsActive", {3}, "0")}));
    // Display 3 was inactive, so no external got far enough to be asked whether it sleeps or is
    // the main display.
    EXPECT_FALSE(made_call(outcome, "CGDisplayIsAsleep"));
    EXPECT_FALSE(made_call(outcome, "CGDisplayIsMain"));
}

// The survey reads into 64 slots, so a full buffer cannot be told from a list that was cut short.
// That makes 63 the longest list accepted, as the last row of the selection table shows, and 64
// the shortest one refused.
TEST(Snapshot, EndsTheRunWhenTheListCannotBeTrusted) {
    struct Case {
        const char *why;
        json world;
        const char *line;
    };
    const json panel_and_monitor = world_of({panel(1), monitor(2)});
    const Case cases[] = {
        {"a list filling all 64 slots may have been cut short", with(panel_and_monitor, {{"display_list", many_ids(64)}}),
         "Too many displays to identify the built-in display safely."},
        {"a longer list comes back cut to 64", with(panel_and_monitor, {{"display_list", many_ids(70)}}),
         "Too many displays to identify the built-in display safely."},
        {"a listing error ends the run with its code", with(panel_and_monitor, {{"list_error", 1001}}),
         "Listing displays failed (Core Graphics error 1001)."},
        {"a negative code is printed signed", with(panel_and_monitor, {{"list_error", -7}}),
         "Listing displays failed (Core Graphics error -7)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = survey(c.world, 0);
        // A status of 1 with empty output shows that the process ended inside snapshot_displays:
        // had the call returned, the child would have printed its line and returned 0.
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, std::string(c.line) + "\n");
        expect_nothing_left(outcome);
    }
}

// The services are put into the world in this order. That matters in the rows where an unsuitable
// service comes first and the search has to go on to the next.
struct Lookup {
    const char *why;
    std::vector<json> services;
    const char *result;
};

TEST(BacklightLookup, MatchesTheServiceOfTheDisplayAndReadsItsPowerStates) {
    // Each of these copies lacks exactly one property of a service that would otherwise match, so
    // a failed look-up can be put down to that property alone.
    json no_vendor = backlight();
    no_vendor["properties"].erase("DisplayVendorID");
    json no_product = backlight();
    no_product["properties"].erase("DisplayProductID");
    json no_power = backlight();
    no_power["properties"].erase("IOPowerManagement");
    // The current state of 2 differs from the 4 of the service that follows in its row. The
    // expected current=4 therefore shows that a value read from a rejected service is overwritten
    // by the match.
    json no_maximum = backlight(kPanelVendor, kPanelModel, 2, 4);
    no_maximum["properties"]["IOPowerManagement"].erase("MaxPowerState");
    // The -1 values show which results were never written. The row with 3.5 ends with found=0 but
    // current=3, so a caller may use the two numbers only when the look-up returns true. In the
    // last row 4294968848 is 2^32 + 1552; cutting it to 32 bits would leave 1552 and could produce
    // a false match.
    const Lookup cases[] = {
        {"the matching service", {backlight(kPanelVendor, kPanelModel, 3, 4)}, "found=1 current=3 maximum=4"},
        {"no service at all", {}, "found=0 current=-1 maximum=-1"},
        {"another vendor's service first, then the panel's",
         {backlight(610, kPanelModel, 1, 1), backlight(kPanelVendor, kPanelModel, 2, 4)}, "found=1 current=2 maximum=4"},
        {"another product first, then the panel's",
         {backlight(kPanelVendor, 1, 1, 1), backlight(kPanelVendor, kPanelModel, 2, 4)}, "found=1 current=2 maximum=4"},
        {"a service without a vendor ID", {no_vendor}, "found=0 current=-1 maximum=-1"},
        {"a service without a product ID", {no_product}, "found=0 current=-1 maximum=-1"},
        {"a service without power management", {no_power}, "found=0 current=-1 maximum=-1"},
        {"power management that is not a dictionary",
         {with(backlight(), {{"properties", {{"IOPowerManagement", 4}}}})}, "found=0 current=-1 maximum=-1"},
        {"a vendor ID that is a string fails its test without touching the converter",
         {with(backlight(), {{"properties", {{"DisplayVendorID", "1552"}}}})}, "found=0 current=-1 maximum=-1"},
        {"a product ID that is a boolean fails its test",
         {with(backlight(), {{"properties", {{"DisplayProductID", true}}}})}, "found=0 current=-1 maximum=-1"},
        {"a power state that is a string fails, and the search goes on",
         {with(backlight(), {{"properties", {{"IOPowerManagement", {{"CurrentPowerState", "on"}}}}}}),
          backlight(kPanelVendor, kPanelModel, 1, 4)},
         "found=1 current=1 maximum=4"},
        {"a service lacking the maximum does not match, and the search goes on",
         {no_maximum, backlight(kPanelVendor, kPanelModel, 4, 4)}, "found=1 current=4 maximum=4"},
        {"a fractional power state reads inexactly and fails; what was read stays written",
         {with(backlight(), {{"properties", {{"IOPowerManagement", {{"CurrentPowerState", 3.5}}}}}})},
         "found=0 current=3 maximum=-1"},
        {"a vendor ID above 32 bits does not read as a 32-bit number",
         {backlight(4294968848LL, kPanelModel, 4, 4)}, "found=0 current=-1 maximum=-1"},
    };
    for (const Lookup &lookup : cases) {
        SCOPED_TRACE(lookup.why);
        const Outcome outcome = run_in_child(world_of({panel(1)}, lookup.services), [] {
            // Both start at -1, a value no service in the table holds as a power state, so an
            // untouched result stands out in the printed line.
            int32_t current = -1;
            int32_t maximum = -1;
            const bool found = find_backlight_power(1, &current, &maximum);
            std::printf("found=%d current=%d maximum=%d\n", found, current, maximum);
            return 0;
        });
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, std::string(lookup.result) + "\n");
        expect_nothing_left(outcome);
    }
}

TEST(BacklightLookup, ComparesVendorAndProductAsThirtyTwoBitValues) {
    // The registry holds signed numbers; the display answers unsigned ones.
    const json world = world_of({with(panel(1), {{"vendor", 4294967295U}})}, {backlight(-1, kPanelModel, 4, 4)});
    const Outcome outcome = run_in_child(world, [] {
        int32_t current = -1;
        int32_t maximum = -1;
        // The answer travels as the exit status: 0 for found, 1 for not found.
        return find_backlight_power(1, &current, &maximum) ? 0 : 1;
    });
    EXPECT_EQ(outcome.status, 0);
}

// Each fault stops the look-up at a different stage, with different objects already held. What has
// been obtained up to that point must be released, and nothing twice.
TEST(BacklightLookup, ReleasesEverythingOnEveryPath) {
    struct Case {
        const char *why;
        json faults;
    };
    // IOServiceGetMatchingServices takes over a reference to the matching dictionary even when it
    // fails, so releasing it again after the second fault would be one release too many. The third
    // fault hits the second property read, when the first property has already been created and
    // still has to be released.
    const Case cases[] = {
        {"no matching dictionary", json::array({{{"call", "IOServiceMatching"}, {"result", nullptr}}})},
        {"the request fails, yet consumes the dictionary",
         json::array({{{"call", "IOServiceGetMatchingServices"}, {"result", 5}}})},
        {"a property goes missing",
         json::array({{{"call", "IORegistryEntryCreateCFProperty"}, {"nth", 2}, {"result", nullptr}}})},
        {"the iterator ends early", json::array({{{"call", "IOIteratorNext"}, {"result", nullptr}}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The world holds a matching service, so the look-up would succeed without the fault. The
        // status of 1 thus confirms that the fault took effect.
        const json world = with(world_of({panel(1)}, {backlight()}), {{"faults", c.faults}});
        const Outcome outcome = run_in_child(world, [] {
            int32_t current = -1;
            int32_t maximum = -1;
            return find_backlight_power(1, &current, &maximum) ? 0 : 1;
        });
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        // This check is the point of the test, since the status alone would not reveal an object
        // left behind.
        expect_nothing_left(outcome);
    }
}

TEST(FirstSnapshot, OnLooksFiveMoreTimesForAPanelThatIsNotListedYet) {
    // The panel enters the list at 300 ms: found by the third retry.
    const json appearing = with(world_of({with(panel(1), {{"listed", false}}), monitor(2)}, {backlight()}),
                                event(300000, "/displays/0/listed", true));
    const Outcome found = run_entry(appearing, {"on"});
    const std::vector<std::string> listings = calls_of(found, "SLSGetDisplayList");
    // This is an assertion that stops the test, because the lines below index into the list.
    ASSERT_EQ(listings.size(), 7u) << "four surveys, then three lit polls";
    // Index 2 is the survey at 200 ms, still without the panel, and index 3 the one at 300 ms.
    // Checking both sides of the change proves that the retry found it, not an earlier survey.
    EXPECT_EQ(listings[2], lidgate_sim::display_list_line(64, 0, {2}));
    EXPECT_EQ(listings[3], lidgate_sim::display_list_line(64, 0, {1, 2}));
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "Built-in display reconnected.\n");
    // Three pauses before the panel is found and two between the polls make 5 x 100000 = 500000
    // microseconds.
    EXPECT_EQ(found.world["clock_us"], 500000) << "three retries, then two pauses between the lit polls";
    EXPECT_EQ(found.trace.back(), clean_exit());

    struct Case {
        const char *why;
        json world;
        std::vector<std::string> arguments;
        size_t listings;
        const char *line;
    };
    const json two_panels = world_of({panel(1), panel(3), monitor(2)});
    // The listings column counts surveys: 6 is the first one plus five retries, 1 is a command
    // that does not retry. The ambiguous world appears with both on and off, which shows that
    // retrying depends on the command and not on the kind of failure.
    const Case failures[] = {
        {"on gives up after five retries", world_of({monitor(2)}), {"on"}, 6,
         "No built-in display was found. Open the MacBook lid and run this in a local desktop session."},
        {"an ambiguous last retry reports the ambiguity", two_panels, {"on"}, 6,
         "More than one built-in display was reported."},
        {"recover retries like on", world_of({monitor(2)}), {"--recover", "9"}, 6,
         "No built-in display was found. Open the MacBook lid and run this in a local desktop session."},
        {"status does not retry", world_of({monitor(2)}), {"status"}, 1,
         "No built-in display was found. Open the MacBook lid and run this in a local desktop session."},
        {"off does not retry an ambiguous survey", two_panels, {"off"}, 1, "More than one built-in display was reported."},
    };
    for (const Case &c : failures) {
        SCOPED_TRACE(c.why);
        const Outcome outcome = run_entry(c.world, c.arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, std::string(c.line) + "\n");
        EXPECT_EQ(calls_of(outcome, "SLSGetDisplayList").size(), c.listings);
        // Pauses lie between surveys only, so there is one fewer than there are surveys, and none
        // is spent after the last failure.
        EXPECT_EQ(calls_of(outcome, "usleep").size(), c.listings - 1);
        // Six surveys leave the clock at 5 x 100000 = 500000, and a single survey leaves it at 0,
        // so no other waiting goes unnoticed.
        EXPECT_EQ(outcome.world["clock_us"], 100000 * static_cast<int>(c.listings - 1));
        expect_nothing_left(outcome);
    }
}

}  // namespace
}  // namespace lidgate_test
