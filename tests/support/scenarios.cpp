/*
 * Builds a table of command runs, each pairing a simulated world and a command line with the exit
 * status and text expected of it. The worlds are JSON values put together from a few shared ones,
 * and failures, timed changes and signals are written into them as data, so that a row describes
 * its whole situation. Nothing is run here: the table is built on the first call and then handed
 * out by constant reference. Rows that start from the same world differ only in what they add to
 * it, so a change to a shared world reaches all of them.
 */
#include "scenarios.h"

#include "cli/command_line.h"

namespace lidgate_test {

namespace {

// Expected with status 1 from both "status" and "on" in a world that holds only monitor 2. The
// opposite case, two panels, has a message of its own in the last row.
const char *const kNoBuiltin =
    "No built-in display was found. Open the MacBook lid and run this in a local desktop session.";
// Two causes end in this text: the external display falls asleep while "off" is under way, at
// 250000 on the event clock, or the disable is accepted but never shows.
const char *const kUnverified = "Could not verify the new display state. Try lidgate on with the lid open.";
// Shared by "off" and "--hold-off", which both give up with status 1 when the world never lets the
// desktop clear.
const char *const kDesktopStays = "The built-in desktop did not clear before disconnecting.";
// Goes with status 0 not only for "on" but also for "--recover", and for "toggle" when the panel
// is out or dark. A panel that is already lit gets the same answer.
const char *const kReconnected = "Built-in display reconnected.";
// The success text of "off" with or without "--dim" or "--force", and of "toggle" on a lit panel.
// A panel that is online but inactive gets it too, since there is still something to disconnect.
const char *const kDisconnected = "Built-in display disconnected.";
// Finding nothing to do counts as success: "dim" and "off" both end with status 0 here.
const char *const kAlreadyOffline = "Built-in display is already offline.";
// Belongs to a failure of the first lock asked for. When only the second one fails, "on" reports a
// standing hold instead, so the two flock faults must keep their different positions.
const char *const kBusy = "Another lidgate command is changing the displays.";
// Expected from "on" and from "enable 1". The latter needs "builtin 1" in the record: on the
// standard world, without a record, the same arguments are answered with advice to use off/on.
const char *const kLidClosed = "The lid is closed: open it to bring the built-in display back.";
// A model put into three worlds to bring out the lid cycle rule: "off" is refused, "off --force"
// goes through, and "on" asks for a lid cycle when the enable never shows.
const char *const kLidCycleMac = "Mac15,12";

// Conditions that are hard to bring about on a real machine are entries in the world. A fault
// names a call and the value it is to give, with a further number where its position matters; an
// event has a time and a path such as "/displays/1/asleep". Both "events" rows need their signal
// entry: the change comes at 1000000 and the signal at 3000000, and it is the signal that ends the
// command. Records are plain text of one item a line; their level 0.600000024 is 0.6 held as a
// float and printed with nine digits.
std::vector<Scenario> make_scenarios() {
    // Constant, so no row can alter the world the others start from; a row that needs a difference
    // passes a value derived from it.
    const json standard = default_world();
    // Both settings are needed for "offline". With only "active" at 0 the panel is still online,
    // and "off" then expects a disconnection instead of the answer that it is already offline.
    // Some rows add to the pair, such as a brightness of 0 or an enable that never shows. It also
    // serves the three_displays rows, where display 5 is the one being enabled or disabled. The
    // braces make a JSON object because each inner pair starts with a string; a list of plain
    // values would become an array.
    const json offline = {{"online", 0}, {"active", 0}};
    // Makes the panel dark through its backlight service, while the display itself stays online.
    // "verify" must then exit with 1 in both its text and JSON forms, whereas "on" and "toggle"
    // must bring the light back and exit with 0. Rows about a panel that stays dark set the
    // display's brightness to 0 and pass no service instead.
    const json dark_backlight = backlight(kPanelVendor, kPanelModel, 0, 4);
    // Long waits are swept on a panel without a backlight service, which keeps each
    // poll short; the service's own paths are swept by the shorter scenarios.
    const json no_service = desktop_world({}, {});
    // Filled with the IDs 1 to 64, and replaces only the list that the world reports, not its
    // displays. The row that uses it expects an error, so 64 entries must already count as too
    // many; if the tool's limit is raised, this list has to grow with it or the row stops testing
    // anything.
    json long_list = json::array();
    for (int id = 1; id <= 64; ++id) long_list.push_back(id);
    // Every kind of entry "list" shows: virtual, asleep, mirroring, repeated, unknown.
    json crowded = world_of({panel(1), monitor(2, true), virtual_display(3), with(monitor(4), {{"asleep", 1}}),
                             with(monitor(5), {{"mirrors", 2}, {"in_mirror_set", 1}, {"serial", 808464432}})},
                            {backlight()});
    // Set by hand because a list made from the five displays could hold neither the repeated 2 nor
    // the 9, which no display here has. The 9 must stay last: the row for "list --json" expects a
    // text that closes the array right after an entry with zero bounds, vendor, model and serial,
    // which is what an unknown ID yields. The plain "list" row looks at display 5 instead, whose
    // mirroring of 2 and serial 808464432 are set above.
    crowded["display_list"] = {1, 2, 3, 4, 2, 5, 9};
    // A leftover built-in entry listed before the panel, which left the list when it was
    // switched off; the monitor unplugged since.
    const json stale_entry =
        world_of({json{{"id", 5}, {"builtin", 1}, {"online", 0}, {"active", 0}},
                  with(panel(1), {{"online", 0}, {"active", 0}, {"listed", false}, {"unlisted_when_disabled", true}}),
                  with(monitor(2, true), {{"online", 0}, {"active", 0}})},
                 {});
    // Each row gives, by position, a description, the world, the arguments, the exit status, a
    // text and an Output kind. Some texts are only a piece of the output, such as the closing part
    // of a JSON object. Further values are written only where a row needs them, so one with a
    // record must spell out -1 and false before it, and the last row passes nullopt to reach its
    // final 0. In the "--hold-off" rows the seventh value repeats the level asked for, for example
    // 0.8, except where the command is refused or a comment says why it is left out.
    return {
        {"a command line it does not know", standard, {"sleep"}, 1, kUsage, Output::none},
        {"--help", standard, {"--help"}, 0, kUsage, Output::usage},
        {"a restore level out of range", standard, {"on", "--brightness", "2"}, 1,
         "Restore brightness must be between 0.5 and 1.", Output::on},
        {"SkyLight missing", with(standard, {{"libraries", {{"skylight", false}}}}), {"status"}, 1,
         "Could not load the macOS SkyLight framework.", Output::report},
        {"a SkyLight function missing", with(standard, {{"libraries", {{"skylight", {"SLSGetDisplayList"}}}}}),
         {"off"}, 1, "This macOS version does not expose the required display controls.", Output::off_family},
        {"the list unreadable", with(standard, {{"list_error", 1002}}), {"status"}, 1,
         "Listing displays failed (Core Graphics error 1002).", Output::report},
        {"a list too long", with(standard, {{"display_list", long_list}}), {"status"}, 1,
         "Too many displays to identify the built-in display safely.", Output::report},

        {"status", standard, {"status"}, 0, "Awake external displays: 1.", Output::report},
        {"verify on a lit panel", standard, {"verify"}, 0, "Built-in display appears lit.", Output::report},
        {"verify on a dark panel", desktop_world({}, {dark_backlight}), {"verify"}, 1,
         "Built-in display appears dark.", Output::report},
        {"verify without a backlight service", no_service, {"verify"}, 0, "Built-in display appears lit.",
         Output::report},
        {"status as JSON", standard, {"status", "--json"}, 0, "\"lit\":true},\"awake_externals\":1}",
         Output::status_json},
        {"verify as JSON on a dark panel", desktop_world({}, {dark_backlight}), {"verify", "--json"}, 1,
         "\"lit\":false},\"awake_externals\":1}", Output::status_json},
        {"list", crowded, {"list"}, 0, "5: external, online, active, awake, mirrors 2, GSM 30005 #808464432, 2560x1440 at (1512, 0)",
         Output::list},
        {"list as JSON", crowded, {"list", "--json"}, 0,
         "\"bounds\":{\"x\":0,\"y\":0,\"width\":0,\"height\":0},\"vendor\":0,\"model\":0,\"maker\":\"0x00000000\",\"serial\":0}]", Output::list_json},
        {"list unreadable", with(standard, {{"list_error", 1002}}), {"list"}, 1,
         "Listing displays failed (Core Graphics error 1002).", Output::list},
        // Following until a signal: its looks, waits, the lid and the light, in both forms.
        {"events until a signal", with(standard, events({event_entry(1000000, "/displays/1/online", 0),
                                                         {{"at_us", 3000000}, {"signal", "TERM"}}})),
         {"events"}, 0, "left DEL 16620 #7", Output::events},
        {"events as JSON until a signal", with(standard, events({event_entry(1000000, "/lid", "closed"),
                                                                 {{"at_us", 3000000}, {"signal", "INT"}}})),
         {"events", "--json"}, 0, "\"event\":\"lid-closed\",\"panel\":1,\"monitor\":null}", Output::events_json},
        {"doctor", standard, {"doctor"}, 0, "lidgate doctor: ok", Output::doctor},
        {"doctor as JSON", standard, {"doctor", "--json"}, 0, "\"verdict\":\"ok\"}", Output::doctor_json},
        {"doctor, a record kept and no backlight service", desktop_world({}, {}), {"doctor"}, 0,
         "lidgate doctor: ok", Output::doctor, -1, false, "builtin 1\nlevel 0.5\non 2\n"},
        {"doctor without SkyLight", with(standard, {{"libraries", {{"skylight", false}}}}), {"doctor"}, 1,
         "lidgate doctor: 4 problems", Output::doctor},
        {"--version", standard, {"--version"}, 0, std::string("lidgate ") + LIDGATE_PROJECT_VERSION, Output::version},
        {"brightness", standard, {"brightness"}, 0, "0.75", Output::level},
        {"brightness unreadable", desktop_world({{"brightness", nullptr}}, {backlight()}), {"brightness"}, 1,
         "Could not read the built-in display brightness.", Output::level},

        {"dim", standard, {"dim"}, 0, "D", Output::off_family},
        {"dim while offline", desktop_world(offline, {backlight()}), {"dim"}, 0, kAlreadyOffline, Output::off_family},
        {"dim, the write refused", with(standard, fault("DisplayServicesSetBrightness", 1)), {"dim"}, 1,
         "Could not dim the built-in display.", Output::off_family},
        {"off", standard, {"off"}, 0, kDisconnected, Output::off_family},
        {"off --dim", standard, {"off", "--dim"}, 0, kDisconnected, Output::off_family},
        {"off on a Mac whose panel returns only through a lid cycle", with(standard, {{"model", kLidCycleMac}}),
         {"off"}, 1,
         "On this Mac a built-in display taken out comes back only when the lid is closed and opened; run lidgate "
         "off --force to take it out anyway.",
         Output::off_family},
        {"off --force on such a Mac", with(standard, {{"model", kLidCycleMac}}), {"off", "--force"}, 0, kDisconnected,
         Output::off_family},
        {"off, already offline", desktop_world(offline, {backlight()}), {"off"}, 0, kAlreadyOffline,
         Output::off_family},
        {"off, the panel inactive", desktop_world({{"active", 0}}, {backlight()}), {"off"}, 0, kDisconnected,
         Output::off_family},
        {"off without an awake external display",
         world_of({panel(1), with(monitor(2, true), {{"asleep", 1}})}, {backlight()}), {"off"}, 1,
         "Connect an awake external monitor and set it to an extended desktop before running off.",
         Output::off_family},
        {"off, the mirroring refused", with(standard, fault("CGConfigureDisplayMirrorOfDisplay", 1001)), {"off"}, 1,
         "Temporarily mirroring the built-in display failed (Core Graphics error 1001).", Output::off_family},
        {"off, the external display falls asleep", with(standard, event(250000, "/displays/1/asleep", 1)), {"off"}, 1,
         kUnverified, Output::off_family, -1, true},
        {"off, the disable never shows", desktop_world({{"never", {"disable"}}}, {backlight()}), {"off"}, 1,
         kUnverified, Output::off_family},
        {"off, the desktop never clears", desktop_world({{"never", {"desktop_clear"}}}, {backlight()}), {"off"}, 1,
         kDesktopStays, Output::off_family},
        {"off, another command changing the displays", with(standard, fault("flock", -1)), {"off"}, 1, kBusy,
         Output::off_family},

        {"on, already lit", standard, {"on"}, 0, kReconnected, Output::on},
        {"on, lit, with a level", standard, {"on", "--brightness", "0.8"}, 0, kReconnected, Output::on},
        {"on, offline", desktop_world(offline, {}), {"on"}, 0, kReconnected, Output::on},
        {"on, offline, with its backlight service", desktop_world(offline, {backlight()}), {"on"}, 0, kReconnected,
         Output::on},
        {"on, dark until the mode is applied again",
         desktop_world({{"dark_until_mode_reapplied", true}}, {dark_backlight}), {"on"}, 0, kReconnected, Output::on},
        {"on, staying dark", desktop_world({{"brightness", 0}}, {}), {"on"}, 1,
         "The built-in display is online but appears to be dark.", Output::on},
        {"on, the level cannot be restored", with(no_service, fault("DisplayServicesSetBrightness", 1)),
         {"on", "--brightness", "0.8"}, 1, "The built-in display is online, but its brightness could not be restored.",
         Output::on},
        {"on, the enable fails and never shows",
         with(desktop_world(offline, {}), fault("CGCompleteDisplayConfiguration", 1004)), {"on"}, 1,
         "Reconnecting the built-in display failed (Core Graphics error 1004).", Output::on},
        {"on, the panel unlisted, found by the ID kept in the record",
         desktop_world({{"online", 0}, {"active", 0}, {"listed", false}, {"unlisted_when_disabled", true}}, {}), {"on"}, 0,
         kReconnected, Output::on, -1, false, "builtin 1\n"},
        {"on, dark, its level kept in the record", desktop_world({{"brightness", 0}}, {}), {"on"}, 0, kReconnected,
         Output::on, -1, false, "builtin 1\nlevel 0.600000024\n"},
        {"on, offline and dark, its level kept in the record", desktop_world(with(offline, {{"brightness", 0}}), {backlight()}),
         {"on"}, 0, kReconnected, Output::on, -1, false, "builtin 1\nlevel 0.600000024\n"},
        {"on, a leftover entry listed, the panel proven in the record", stale_entry, {"on"}, 0, kReconnected, Output::on,
         -1, false, "builtin 1\n"},
        {"on, a leftover entry listed, the panel proven, a level kept", with(stale_entry, {{"backlight_services", {backlight()}}}),
         {"on"}, 0, kReconnected, Output::on, -1, false, "builtin 1\nlevel 0.600000024\non 7\n"},
        {"on, the record unreadable", with(desktop_world(with(offline, {{"brightness", 0}}), {backlight()}), fault("read", -1)),
         {"on"}, 1, "The built-in display is online but appears to be dark.", Output::on, -1, false,
         "builtin 1\nlevel 0.600000024\n"},
        {"off, a level kept in the record", standard, {"off"}, 0, kDisconnected, Output::off_family, -1, false,
         "builtin 1\nlevel 0.600000024\n"},
        {"off --dim, the record unreadable", with(standard, fault("read", -1)), {"off", "--dim"}, 0, kDisconnected,
         Output::off_family, -1, false, "builtin 1\nlevel 0.600000024\n"},
        {"status, the panel unlisted, found by the record's ID",
         desktop_world({{"online", 0}, {"active", 0}, {"listed", false}}, {backlight()}), {"status"}, 0,
         "Built-in display appears dark.", Output::report, -1, false, "builtin 1\n"},
        // The second lock "on" asks for is the hold's: taken, as by a hold that stands.
        {"on, while a hold holds the panel dark", with(standard, fault("flock", -1, 2)), {"on"}, 1,
         "A lidgate --hold-off is holding the built-in display dark.", Output::on},
        {"--recover, the panel unlisted",
         desktop_world({{"online", 0}, {"active", 0}, {"listed", false}, {"unlisted_when_disabled", true}}, {}),
         {"--recover", "1", "--brightness", "0.9"}, 0, kReconnected, Output::on},

        {"on with the lid closed", with(desktop_world(offline, {backlight()}), {{"lid", "closed"}}), {"on"}, 1,
         kLidClosed, Output::on},
        {"on, on a Mac whose panel returns only through a lid cycle, the enable never shows",
         with(desktop_world(with(offline, {{"never", {"enable"}}}), {}), {{"model", kLidCycleMac}}), {"on"}, 1,
         "On this Mac, close the lid and open it again to bring the built-in display back.", Output::on},
        {"enable the recorded panel behind a closed lid", with(desktop_world(offline, {}), {{"lid", "closed"}}),
         {"enable", "1"}, 1, kLidClosed, Output::none, -1, false, "builtin 1\n"},

        {"toggle, the panel lit in the desktop: off", standard, {"toggle"}, 0, kDisconnected, Output::toggle},
        {"toggle, the panel out: on", desktop_world(offline, {backlight()}), {"toggle"}, 0, kReconnected,
         Output::toggle},
        {"toggle, the panel dark: on, which applies its mode again", desktop_world({}, {dark_backlight}),
         {"toggle"}, 0, kReconnected, Output::toggle},

        {"--hold-off", standard, {"--hold-off", "--brightness", "0.8"}, 0, "M", Output::hold, 0.8},
        {"--hold-off --dim", standard, {"--hold-off", "--dim", "--brightness", "0.9"}, 0, "D\nM", Output::hold, 0.9},
        {"--hold-off without a level", standard, {"--hold-off"}, 1,
         "The built-in display must be on and have a known brightness before turning it off.", Output::hold},
        {"--hold-off, the panel inactive", desktop_world({{"active", 0}}, {backlight()}),
         {"--hold-off", "--dim", "--brightness", "0.8"}, 1,
         "The built-in display must be on and have a known brightness before turning it off.", Output::hold},
        // The first wait times out, and the look after it finds the mirroring gone.
        {"--hold-off, the mirroring gone at a timeout",
         with(standard, faults({fault_entry("poll", 0, 1), fault_entry("CGDisplayMirrorsDisplay", 0, 2)})),
         {"--hold-off", "--brightness", "0.8"}, 0, "M", Output::hold, 0.8},
        // No level to hold the sweep to: a fault that spares the first write passes this
        // world's own fault on to the write-back.
        {"--hold-off, the backlight not turning off", with(standard, fault("DisplayServicesSetBrightness", 1, 1)),
         {"--hold-off", "--brightness", "0.7"}, 1, "Could not turn off the built-in backlight.", Output::hold},
        {"--hold-off, the desktop never clears", desktop_world({{"never", {"desktop_clear"}}}, {backlight()}),
         {"--hold-off", "--brightness", "0.7"}, 1, kDesktopStays, Output::hold, 0.7},

        {"an invalid display ID", standard, {"enable", "x"}, 1, "Invalid display ID.", Output::none},
        {"enable another display", three_displays(offline), {"enable", "5"}, 0, "", Output::none},
        {"enable a display that is gone", three_displays(), {"enable", "9"}, 1, "That display is no longer connected.",
         Output::none},
        {"enable the built-in display by ID", standard, {"enable", "1"}, 1, "Use off/on for the built-in display.",
         Output::none},
        {"disable another display", three_displays(), {"disable", "5"}, 0, "", Output::none},
        {"disable a display already off", three_displays(offline), {"disable", "5"}, 0, "", Output::none},
        {"disable the last awake display", world_of({with(panel(1), {{"online", 0}}), monitor(5)}), {"disable", "5"}, 1,
         "Keep at least one other display on before turning this one off.", Output::none},
        {"disable that never shows", three_displays({{"never", {"disable"}}}), {"disable", "5"}, 1,
         "Could not verify that the display turned off.", Output::none},

        {"no built-in display", world_of({monitor(2)}), {"status"}, 1, kNoBuiltin, Output::report},
        {"on without a built-in display", world_of({monitor(2)}), {"on"}, 1, kNoBuiltin, Output::on},
        // Two panels alike: a fault that sets them apart may have "off" take out either.
        {"two built-in displays", world_of({panel(1), panel(3), monitor(2)}), {"off"}, 1,
         "More than one built-in display was reported.", Output::off_family, -1, false, std::nullopt, 0},
    };
}

}  // namespace

// Hands out the whole table by reference, so callers share one copy and may keep references to its
// rows until the program ends.
const std::vector<Scenario> &scenarios() {
    // Built on the first call instead of at program start, so it does not depend on the order in
    // which other files' globals are initialised. Later calls return the same table, and the
    // language guards the first construction against concurrent callers.
    static const std::vector<Scenario> all = make_scenarios();
    return all;
}

}  // namespace lidgate_test
