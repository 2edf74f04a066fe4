// Random worlds: displays with any answers, backlight services whose properties
// have any type, windows of any shape. The read-only commands and the survey must
// never crash or misuse the platform, must release everything, and the survey's
// choice must keep its invariants.
#include "cli/skylight_binding.h"
#include "observe/snapshot.h"

#include "harness.h"
#include "worlds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <sstream>

namespace lidgate_test {
namespace {

// Both tests walk the seeds 1 to 150. The seed and the dumped world go into the failure trace, so
// a failing world can be made again from its seed alone.
constexpr int kWorlds = 150;
// Vendor and model count only as a pair: is_virtual needs both to match, and display() also makes
// the vendor with another model as a near miss.
constexpr uint32_t kVirtualVendor = 0x756E6B6E;
constexpr uint32_t kVirtualModel = 0x76697274;

// Every draw comes from one generator in call order. Adding, removing or reordering a pick changes
// what each seed makes from that point on.
class WorldMaker {
public:
    explicit WorldMaker(uint32_t seed) : random_(seed) {}

    json make() {
        std::vector<json> displays;
        const int count = pick(0, 6);
        // Up to six displays share the IDs 1 to 8, so two displays may well have the same ID;
        // display_of then finds the first.
        for (int index = 0; index < count; ++index) displays.push_back(display(static_cast<uint32_t>(pick(1, 8))));
        std::vector<json> services;
        for (int index = pick(0, 3); index > 0; --index) services.push_back(service());
        std::vector<json> windows;
        for (int index = pick(0, 4); index > 0; --index) windows.push_back(window());
        json world = world_of(displays, services, windows);
        // One world in three replaces the per-display "listed" flags with an explicit list. Its
        // IDs run to 10 while displays stop at 8, so it can name displays that do not exist and
        // can repeat an ID.
        if (chance(3)) {
            json list = json::array();
            for (int index = pick(0, 8); index > 0; --index) list.push_back(pick(1, 10));
            // The extra 64 IDs, 100 to 163, push the list past 63 entries even when the loop above
            // added none, which reaches the survey's refusal.
            if (chance(10)) {
                for (int index = 0; index < 64; ++index) list.push_back(100 + index);
            }
            world["display_list"] = list;
        }
        return world;
    }

private:
    // Both ends are included: pick(0, 6) can give 0 and can give 6.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int one_in) { return pick(1, one_in) == 1; }

    // The answers 2 and -1 are neither yes nor no. They test that only an exact 1 or 0 is taken as
    // one, while false and true check the JSON booleans.
    json answer() {
        switch (pick(0, 5)) {
            case 0: return false;
            case 1: return true;
            case 2: return 2;
            case 3: return -1;
            default: return pick(0, 1);
        }
    }

    json display(uint32_t id) {
        // The bounds may have zero width or height. The braces are evaluated left to right, so the
        // draws keep a fixed order.
        json display = {{"id", id},          {"builtin", answer()}, {"online", answer()}, {"active", answer()},
                        {"asleep", answer()}, {"main", answer()},   {"in_mirror_set", answer()},
                        {"bounds", json::array({0, 0, pick(0, 2) * 1000, pick(0, 2) * 800})},
                        {"mode", chance(4) ? false : true}, {"listed", !chance(5)}};
        switch (pick(0, 3)) {
            case 0:
                display["vendor"] = kPanelVendor;
                display["model"] = kPanelModel;
                break;
            case 1:
                display["vendor"] = kVirtualVendor;
                // The model 7 gives half of these displays the virtual vendor without making them
                // virtual.
                display["model"] = chance(2) ? kVirtualModel : 7u;
                break;
            default:
                display["vendor"] = pick(0, 3);
                display["model"] = pick(0, 3);
        }
        // Null, a word and the whole numbers -1 to 2 stand beside ordinary levels in hundredths.
        // JSON has no NaN number, so "nan" is written as text.
        switch (pick(0, 4)) {
            case 0: display["brightness"] = nullptr; break;
            case 1: display["brightness"] = "nan"; break;
            case 2: display["brightness"] = pick(-1, 2); break;
            default: display["brightness"] = pick(0, 100) / 100.0;
        }
        return display;
    }

    // A property value of any type the registry could hold.
    json any_value(int depth = 0) {
        // Arrays and objects are drawn only at depth 0 and 1. At depth 2 the range ends at 4,
        // which leaves plain values, so the recursion must end.
        switch (pick(0, depth > 1 ? 4 : 6)) {
            case 0: return pick(-2, 5);
            case 1: return pick(0, 40) / 8.0;
            case 2: return "text";
            case 3: return chance(2);
            case 4: return kPanelVendor;
            case 5: return json::array({any_value(depth + 1)});
            default: return {{"CurrentPowerState", any_value(depth + 1)}, {"MaxPowerState", any_value(depth + 1)}};
        }
    }

    json service() {
        json properties = json::object();
        const char *const keys[] = {"DisplayVendorID", "DisplayProductID", "IOPowerManagement"};
        for (const char *key : keys) {
            if (!chance(5)) properties[key] = any_value();
        }
        // Random values would seldom match the panel, so half of the services get its vendor and
        // model. The power entry stays random or missing.
        if (chance(2)) {
            properties["DisplayVendorID"] = kPanelVendor;
            properties["DisplayProductID"] = kPanelModel;
        }
        return {{"properties", properties}};
    }

    json window() {
        json window = json::object();
        // Each field is missing one time in five, and a present one often has the wrong type, so
        // no reader may count on a window's shape.
        if (!chance(5)) window["number"] = chance(4) ? json("7") : json(pick(0, 50));
        if (!chance(5)) window["owner"] = chance(2) ? json("Dock") : any_value();
        if (!chance(5)) window["layer"] = chance(2) ? json(kDesktopLevel - 1) : any_value();
        if (!chance(5)) window["bounds"] = chance(2) ? json::array({0, 0, 1000, 800}) : any_value();
        if (!chance(5)) window["onscreen"] = chance(2) ? json(true) : any_value();
        return window;
    }

    std::mt19937 random_;
};

// Brings true and 1, and false and 0, to the same number. The key must exist, because operator[]
// on a const object does not add a missing one, and the value must be a boolean or a number.
int64_t raw(const json &display, const char *key) {
    const json &value = display[key];
    return value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<int64_t>();
}

// The result points into the given world and is valid only as long as that world is.
const json *display_of(const json &world, int64_t id) {
    for (const json &display : world["displays"]) {
        if (display["id"] == id) return &display;
    }
    return nullptr;
}

bool is_virtual(const json *display) {
    return display != nullptr && (*display)["vendor"] == kVirtualVendor && (*display)["model"] == kVirtualModel;
}

// The list the survey reads, from the world as the run left it.
std::vector<int64_t> listed(const json &world) {
    // Repeats are kept, since the limit of 63 counts entries and not distinct displays.
    std::vector<int64_t> ids;
    if (world.contains("display_list")) {
        for (const json &id : world["display_list"]) ids.push_back(id.get<int64_t>());
    } else {
        for (const json &display : world["displays"]) {
            if (display["listed"] == true) ids.push_back(display["id"].get<int64_t>());
        }
    }
    return ids;
}

void expect_clean_end(const Outcome &outcome) {
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, 0);
    // Status 1 is accepted because a strange world may well make a command fail. A signal, a
    // timeout or another status is not.
    EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << "status " << outcome.status << ": " << outcome.err;
    if (!outcome.trace.empty()) {
        EXPECT_EQ(outcome.trace.back(), clean_exit());
    }
}

// The display a run prefers, as the record or "--recover" names one: none in a third
// of the worlds, else any of the world's displays, listed or not, of any kind.
uint32_t preferred_of(const json &world, int seed) {
    const json &displays = world["displays"];
    // Seed 7 with four displays picks index 3; seeds 3, 6, 9 and so on prefer none. Zero means no
    // preference.
    if (seed % 3 == 0 || displays.empty()) return 0;
    const json &id = displays[static_cast<size_t>(seed) % displays.size()]["id"];
    return id.is_number_integer() && id.get<int64_t>() > 0 ? static_cast<uint32_t>(id.get<int64_t>()) : 0;
}

TEST(RandomWorlds, ReadOnlyCommandsNeverMisuseThePlatformOrLeak) {
    for (int seed = 1; seed <= kWorlds; ++seed) {
        const json world = WorldMaker(static_cast<uint32_t>(seed)).make();
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + world.dump());
        // The reports look for the panel where the record says it went.
        RunOptions options;
        if (const uint32_t preferred = preferred_of(world, seed); preferred != 0) {
            options.record = "builtin " + std::to_string(preferred) + "\n";
        }
        for (const char *command : {"status", "verify", "brightness"}) {
            SCOPED_TRACE(command);
            expect_clean_end(run_entry(world, {command}));
            // Worlds without a preferred display skip this second run, because no record was set
            // for them.
            if (options.record) expect_clean_end(run_entry(world, {command}, options));
        }
        // EXPECT does not end a test, so this stops at the first bad world and leaves one trace to
        // read.
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(RandomWorlds, TheSurveyKeepsItsInvariants) {
    for (int seed = 1; seed <= kWorlds; ++seed) {
        const json world = WorldMaker(static_cast<uint32_t>(seed)).make();
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + world.dump());
        const uint32_t preferred = preferred_of(world, seed);
        SCOPED_TRACE("preferred " + std::to_string(preferred));
        // The survey runs in a child, so a crash becomes an outcome to check. Its four numbers
        // come back as text on standard output.
        const Outcome outcome = run_in_child(world, [preferred] {
            const DisplaySnapshot snapshot = snapshot_displays(bind_skylight_calls(), preferred);
            std::printf("%u %u %d %u\n", snapshot.builtin, snapshot.external, snapshot.ambiguous, snapshot.awake_externals);
            return 0;
        });
        expect_clean_end(outcome);
        const std::vector<int64_t> ids = listed(outcome.world);
        // A refused survey printed no numbers, so the parse below must be skipped.
        if (ids.size() > 63) {
            EXPECT_EQ(outcome.err, "Too many displays to identify the built-in display safely.\n");
            continue;
        }
        std::istringstream fields(outcome.out);
        uint32_t builtin = 0, external = 0, awake = 0;
        int ambiguous = 0;
        ASSERT_TRUE(fields >> builtin >> external >> ambiguous >> awake) << outcome.out << outcome.err;

        // Every awake display in the list that is neither built-in nor virtual, once
        // however often it is listed.
        std::set<int64_t> awake_ids;
        for (const int64_t id : ids) {
            const json *display = display_of(outcome.world, id);
            // Only an exact 1 makes a display built-in; one that answers 2 or -1 still counts as
            // external here.
            if (display == nullptr || is_virtual(display) || raw(*display, "builtin") == 1) continue;
            if (raw(*display, "online") == 1 && raw(*display, "active") == 1 && raw(*display, "asleep") == 0) {
                // The list 3, 3, 5 with both displays awake must give a count of 2.
                awake_ids.insert(id);
            }
        }
        EXPECT_EQ(awake, awake_ids.size());
        EXPECT_EQ(external != 0, awake >= 1);
        if (external != 0) {
            EXPECT_TRUE(awake_ids.count(external)) << "the external display is an awake one";
        }
        // Only this direction holds: a survey may find no built-in display without being
        // ambiguous.
        if (ambiguous) {
            EXPECT_EQ(builtin, 0u);
        }
        // The chosen display need not be in the list, as the preferred one may be unlisted, but it
        // must still answer as built-in.
        if (builtin != 0) {
            const json *chosen = display_of(outcome.world, builtin);
            ASSERT_NE(chosen, nullptr);
            EXPECT_EQ(raw(*chosen, "builtin"), 1);
            EXPECT_FALSE(is_virtual(chosen));
        }
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace lidgate_test
