/*
 * Holds the reference text for the world file's keys as constant rows and joins them into one
 * string on request. The rows are plain data: nothing here reads a world or fills in a default, so
 * a change to a row changes what is printed and not how a world behaves. The keys command of
 * lidgate-sim prints the string as it comes, without taking the world's lock or loading the world.
 * Row order is output order, and the text goes out unescaped, so what is written in a row must
 * already be valid inside a Markdown table cell.
 */
#include "world_keys.h"

namespace sim {

namespace {

// The rows fill this struct by position, and all four fields have the same type, so two texts in
// the wrong order still compile and simply land in the wrong columns. A row with fewer than four
// texts compiles too, but leaves a null pointer, which must not be appended to a string. The
// pointers refer to string literals, which live as long as the program, so nothing is owned or
// freed.
struct WorldKey {
    // Written without backticks, unlike the other fields, because world_keys_table puts them
    // around it.
    const char *key;  // as a JSON pointer; N stands for an entry of an array
    // Carries its own backticks where a literal value is meant, as in `"virtual"` or `"real"`,
    // while plain words such as integer stay bare.
    const char *kind;
    // Text for the reader, not a value to parse: beside literals such as 300000 it holds words
    // such as required, derived or absent. The defaults that take effect come from complete_world,
    // so a changed default has to be changed here as well.
    const char *fallback;  // what a world without the key has
    // One table cell, however long: the adjacent literals in a row join into a single string
    // without a separator, so each piece needs its own space at the break. A newline or a bare |
    // in it would split the row.
    const char *meaning;
};

// One row for each key the simulator reads. A key added to the schema gets its row
// here too (a test holds the two together, and the README's copy to this one).
constexpr WorldKey kKeys[] = {
    {"/clock_us", "integer", "0",
     "virtual time in microseconds: each pause of the tool moves it on by exactly the pause, and nothing else "
     "does"},
    {"/pace", "`\"virtual\"` or `\"real\"`", "`\"virtual\"`",
     "`\"real\"`: every pause also takes its length in real time, so a person can watch `lidgate watch` and "
     "change the world meanwhile; at `\"virtual\"` a watch plays hours in a second"},
    {"/wall_clock_start", "`\"YYYY-MM-DD HH:MM:SS\"`", "`\"2026-01-05 09:00:00\"`",
     "the local time at `clock_us` 0, whatever the machine's clock"},
    {"/displays", "array of displays", "panel 1, monitor 2",
     "every display the session knows, listed or not; `/displays/0` is the first entry, not display 0 "
     "(`lidgate-sim display ID KEY VALUE` goes by ID)"},
    {"/displays/N/id", "integer", "required", "the display's ID"},
    {"/displays/N/builtin", "integer or boolean", "0", "`CGDisplayIsBuiltin`: a laptop's own panel"},
    {"/displays/N/online", "integer or boolean", "1", "`CGDisplayIsOnline`: connected (0: unplugged)"},
    {"/displays/N/active", "integer or boolean", "1", "`CGDisplayIsActive`: drawable, in the desktop"},
    {"/displays/N/asleep", "integer or boolean", "0", "`CGDisplayIsAsleep`: asleep (never announced)"},
    {"/displays/N/main", "integer or boolean", "0", "`CGDisplayIsMain`: the main display"},
    {"/displays/N/in_mirror_set", "integer or boolean", "0", "`CGDisplayIsInMirrorSet`"},
    {"/displays/N/mirrors", "integer", "0", "`CGDisplayMirrorsDisplay`: the ID of the display it mirrors"},
    {"/displays/N/vendor", "integer", "0", "`CGDisplayVendorNumber`: the maker (4268 lists as `DEL`)"},
    {"/displays/N/model", "integer", "0", "`CGDisplayModelNumber`"},
    {"/displays/N/serial", "integer", "0", "`CGDisplaySerialNumber`"},
    {"/displays/N/bounds", "`[x, y, width, height]`", "`[0, 0, 1920, 1080]`", "`CGDisplayBounds`"},
    {"/displays/N/mode", "boolean", "true", "whether `CGDisplayCopyDisplayMode` returns a mode"},
    {"/displays/N/brightness", "number, null or `\"nan\"`", "null",
     "the backlight level; null: a read fails (a write sets it)"},
    {"/displays/N/listed", "boolean", "true", "in the display list, when the list is derived"},
    {"/displays/N/unlisted_when_disabled", "boolean", "false",
     "a disable that shows also takes it off the list; an enable puts it back"},
    {"/displays/N/never", "array of strings", "`[]`",
     "changes that never show for it: `\"disable\"`, `\"enable\"`, `\"mirror\"`, `\"desktop_clear\"`, "
     "`\"brightness\"`"},
    {"/displays/N/dark_until_mode_reapplied", "boolean", "false",
     "after an enable shows, the panel stays dark until its mode is applied again"},
    {"/display_list", "array of IDs", "derived",
     "what `SLSGetDisplayList` reports, in order, repeats and strangers included; absent: the displays whose "
     "`listed` is true (setting an entry writes the derived list down first)"},
    {"/list_error", "integer", "0", "non-zero: `SLSGetDisplayList` fails with this code"},
    {"/desktop_window_level", "integer", "-2147483623", "what `CGWindowLevelForKey` answers for the desktop"},
    {"/backlight_services", "array of `{\"properties\": {...}}`", "the panel's, power 4 of 4",
     "the `AppleBacklightDisplay` services: `DisplayVendorID`, `DisplayProductID`, `IOPowerManagement` "
     "(`CurrentPowerState`, `MaxPowerState`)"},
    {"/windows", "array of windows", "a Dock window on each display",
     "the window list: `number`, `owner`, `layer`, `bounds`, `onscreen`"},
    {"/libraries/skylight", "boolean or array of names", "true",
     "false: SkyLight does not load; an array: it exports only those functions"},
    {"/libraries/display_services", "boolean or array of names", "true", "the same for DisplayServices"},
    {"/delays_us/enable", "integer", "300000", "from a completed enable until it shows"},
    {"/delays_us/disable", "integer", "200000", "from a completed disable until it shows"},
    {"/delays_us/desktop_clear", "integer", "200000",
     "from a mirror until the panel's desktop windows leave the screen"},
    {"/faults", "array of faults", "`[]`",
     "`{\"call\": NAME, \"nth\": N, \"result\": R}`: the Nth call of that platform function (without `nth`, "
     "every call) returns R; `fired` counts the calls it failed"},
    {"/events", "array of events", "`[]`",
     "at `at_us`: `{\"set\": POINTER, \"value\": V}`, `{\"sleep_us\": N}` (the system sleeps), "
     "`{\"signal\": \"TERM\"}` (or `\"INT\"`, `\"HUP\"`), `{\"run\": [ARGUMENTS]}` (a person runs lidgate); "
     "each applies once; `{\"record\": TEXT}` (or null) replaces (or deletes) the record of what lidgate "
     "changed"},
    {"/ran", "array", "absent", "written by the simulator: how each `run` event's command ended"},
    {"/notifications", "boolean", "true", "false: registrations are accepted, and nobody is ever called back"},
    {"/app_configurations", "array", "`[]`",
     "written by the simulator: application-only configurations and their owners' process IDs"},
    {"/session_lock_limit_us", "integer", "absent",
     "the longest real wait for the session's lock, in microseconds (absent: as long as the tool asks)"},
    {"/slept_us", "integer", "0",
     "written by the simulator: how long the system has slept in all; the uptime clock is `clock_us` less this"},
    {"/lid", "`\"open\"`, `\"closed\"` or null", "`\"open\"`",
     "the root domain's `AppleClamshellState` (null: a Mac without a lid); setting it has the system's "
     "effects: closed beside an awake monitor takes the panel offline, closed alone sleeps the Mac, opened "
     "brings the panel back"},
    {"/model", "string", "`\"Mac14,2\"`",
     "what `sysctlbyname(\"hw.model\")` answers (`Mac15,3`, `Mac15,12`, `Mac15,13`: the base M3 laptops)"},
    {"/os_version", "string", "`\"14.2.1\"`", "what `sysctlbyname(\"kern.osproductversion\")` answers"},
    {"/disabled_panel_returns", "`\"on_enable\"` or `\"on_lid_cycle\"`", "`\"on_enable\"`",
     "`\"on_lid_cycle\"`: an enable of a panel a tool disabled changes nothing until the lid is closed and "
     "opened (the base M3 laptops)"},
    {"/enabled_behind_lid", "array", "`[]`",
     "written by the simulator: each enable of the panel made while the lid was closed"},
    {"/login_agent_loaded", "boolean", "false",
     "what the `/bin/launchctl` stand-in answers for the login agent: 0 when true, 113 when false"},
    {"/login_agents", "array of labels", "`[]`",
     "the labels whose property lists are in `~/Library/LaunchAgents` (for `lidgate doctor`)"},
    {"/say_lasts_us", "integer", "0",
     "how long the `/usr/bin/say` stand-in speaks once started without being waited for, in the virtual clock's "
     "microseconds (0: it has ended at once)"},
    {"/homebrew_service_loaded", "boolean", "false",
     "what the `launchctl` stand-in answers for `homebrew.mxcl.lidgate`"},
};

}  // namespace

// Builds the text anew on each call from constant data, so it needs no set-up and calls do not
// affect each other.
std::string world_keys_table() {
    // The second line, of dashes, is what makes Markdown read the first as a header. Both have
    // four columns and must keep in step with the cells appended below.
    std::string table = "| key | kind | default | meaning |\n|---|---|---|---|\n";
    // Goes through the array itself, so a row added to kKeys appears without a count to update.
    for (const WorldKey &row : kKeys) {
        // The first piece is made a std::string because two C strings cannot be joined with +. The
        // first row comes out as "| `/clock_us` | integer | 0 | virtual time in microseconds: ...
        // |".
        table += std::string("| `") + row.key + "` | " + row.kind + " | " + row.fallback + " | " + row.meaning +
                 " |\n";
    }
    // Already ends in a newline, which is why keys() prints it with a bare %s.
    return table;
}

}  // namespace sim
