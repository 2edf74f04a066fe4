/*
 * Edits the JSON world in place to give the effect of a tool's display change or of a "set" event
 * once it shows. The show_ functions find the display, skip a change that it never shows, write
 * its fields and then bring the power state of its backlight services into line. A mirror leaves a
 * record in "app_configurations", which a later desktop clear extends and an undo plays back. Set
 * events are applied in time order; one that moves the lid or takes away the last awake external
 * display can add a sleep event to the same list that is being worked through.
 */
#include "world_effects.h"

#include "fatal.h"

#include <optional>
#include <string>

namespace sim {

namespace {

struct ChangeName {
    Change change;
    const char *name;
};

// The order of the rows is the order in which change_names_text lists the names. A new kind of
// change needs a row here to be accepted by names_a_change and to be matched in a display's
// "never" list.
constexpr ChangeName kChangeNames[] = {{Change::disable, "disable"},
                                       {Change::enable, "enable"},
                                       {Change::mirror, "mirror"},
                                       {Change::desktop_clear, "desktop_clear"},
                                       {Change::brightness, "brightness"}};

const char *name_of(Change change) {
    for (const ChangeName &entry : kChangeNames) {
        if (entry.change == change) return entry.name;
    }
    return "";
}

// The one check of the "never" list.
json *display_that_shows(json &world, uint32_t id, Change change) {
    // An unknown display and a change the display never shows both give null, so callers treat the
    // two alike: nothing in the world moves.
    json *display = find_display(world, id);
    if (display == nullptr) return nullptr;
    for (const json &entry : (*display)["never"]) {
        if (entry == name_of(change)) return nullptr;
    }
    return display;
}

bool same_bounds(const json &a, const json &b) {
    // The numbers are compared as doubles and exactly, so [0, 0, 1512, 982] equals [0.0, 0.0,
    // 1512.0, 982.0], while a difference of half a point does not match. Anything but four numbers
    // matches nothing, not even itself.
    if (!a.is_array() || !b.is_array() || a.size() != 4 || b.size() != 4) return false;
    for (size_t index = 0; index < 4; ++index) {
        if (!a[index].is_number() || !b[index].is_number()) return false;
        if (a[index].get<double>() != b[index].get<double>()) return false;
    }
    return true;
}

// Whether a backlight service belongs to a display, by its vendor and product IDs,
// and carries the power states a change sets.
bool serves_display(const json &service, const json &display) {
    if (!service.contains("properties") || !service["properties"].is_object()) return false;
    const json &properties = service["properties"];
    // A missing ID reads as null, which the integer check below turns into "serves no display"
    // instead of an exception.
    const json vendor = properties.value("DisplayVendorID", json());
    const json product = properties.value("DisplayProductID", json());
    if (!vendor.is_number_integer() || !product.is_number_integer()) return false;
    if (vendor.get<int64_t>() != display["vendor"].get<int64_t>() ||
        product.get<int64_t>() != display["model"].get<int64_t>()) {
        return false;
    }
    return properties.contains("IOPowerManagement") && properties["IOPowerManagement"].is_object();
}

// A change that shows for a display sets the power state of its backlight services:
// full when the panel is online, has a level above 0 and is not held dark.
void update_backlight_power(json &world, const json &display) {
    const json &brightness = display["brightness"];
    const bool lit = raw_answer(display, "online") == 1 && brightness.is_number() &&
                     brightness.get<double>() > 0 && !display["dark_until_mode_reapplied"].get<bool>();
    for (json &service : world["backlight_services"]) {
        if (!serves_display(service, display)) continue;
        json &power = service["properties"]["IOPowerManagement"];
        // With a "MaxPowerState" of 4, a panel that is online at level 0.5 gets 4, and at level 0
        // gets 0. A service that gives no maximum stays at 0 even when lit.
        power["CurrentPowerState"] = lit ? power.value("MaxPowerState", json(0)) : json(0);
    }
}

// Keeps the display's own "listed" flag and the explicit "display_list" in step. The explicit list
// is optional and is not created here. Listing an ID twice adds it once, and unlisting drops every
// copy of it.
void set_listed(json &world, json &display, bool listed) {
    const uint32_t id = display["id"].get<uint32_t>();
    display["listed"] = listed;
    if (!world.contains("display_list")) return;
    json &list = world["display_list"];
    if (listed) {
        for (const json &entry : list) {
            if (entry == id) return;
        }
        list.push_back(id);
    } else {
        json kept = json::array();
        for (const json &entry : list) {
            if (entry != id) kept.push_back(entry);
        }
        list = kept;
    }
}

// Takes back what show_mirror and show_desktop_clear recorded in this configuration. Displays or
// windows that are no longer there are passed over, since the world may have been edited in
// between.
void undo_configuration(json &world, const json &configuration) {
    const json &mirror = configuration.value("mirror", json());
    if (mirror.is_array() && mirror.size() == 2) {
        if (json *panel = find_display(world, mirror[0].get<uint32_t>())) {
            (*panel)["mirrors"] = 0;
            (*panel)["in_mirror_set"] = 0;
        }
        if (json *external = find_display(world, mirror[1].get<uint32_t>())) {
            (*external)["in_mirror_set"] = 0;
        }
    }
    json &windows = world["windows"];
    for (const json &index : configuration.value("hidden_windows", json::array())) {
        // These are positions in "windows", not window IDs, so they hold only as long as the list
        // keeps its order.
        const size_t at = index.get<size_t>();
        if (at < windows.size() && windows[at].is_object()) windows[at]["onscreen"] = true;
    }
}

}  // namespace

bool names_a_change(const json &entry) {
    for (const ChangeName &known : kChangeNames) {
        if (entry == known.name) return true;
    }
    return false;
}

const std::string &change_names_text() {
    // Built on first use and deliberately never freed, so the reference stays valid even while the
    // process exits.
    static const std::string *const text = [] {
        auto *joined = new std::string;
        for (const ChangeName &known : kChangeNames) {
            if (!joined->empty()) *joined += ", ";
            *joined += '"' + std::string(known.name) + '"';
        }
        return joined;
    }();
    return *text;
}

namespace {

// A built-in display a tool took out, on a Mac whose panel comes back only through a
// lid cycle (the base M3 laptops).
bool out_until_lid_cycle(const json &world, uint32_t id) {
    // The list of panels taken out is kept in every world, but it blocks an enable only under this
    // setting; a world without the setting lets an enable bring the panel back.
    if (world.value("disabled_panel_returns", json("on_enable")) != "on_lid_cycle") return false;
    for (const json &entry : world.value("panels_out_until_lid_cycle", json::array())) {
        if (entry == id) return true;
    }
    return false;
}

void note_panel_taken_out(json &world, const json &display) {
    if (!is_builtin_panel(display)) return;
    // Indexing creates the key as null when it is missing; looping over null does nothing, and
    // push_back turns it into an array.
    json &out = world["panels_out_until_lid_cycle"];
    for (const json &entry : out) {
        if (entry == display["id"]) return;
    }
    out.push_back(display["id"]);
}

bool listed_in(const json &ids, const json &id) {
    for (const json &entry : ids) {
        if (entry == id) return true;
    }
    return false;
}

// Closed with an awake external display, the panel leaves (clamshell mode); closed
// with none, the Mac sleeps. Opened, the panel is back, also one a tool took out; a
// built-in entry that was offline all along (a stale one) stays so.
void lid_moved(json &world, bool closed, int64_t now_us) {
    if (closed) {
        if (!has_awake_external(world)) {
            sleep_if_lid_keeps_dark(world, now_us);
            return;
        }
        for (json &display : world["displays"]) {
            if (!is_builtin_panel(display)) continue;
            // This has to come before "online" is cleared, because only a panel noted here as
            // online is brought back on that ground at opening.
            if (raw_answer(display, "online") == 1) world["panels_behind_lid"].push_back(display["id"]);
            display["online"] = 0;
            display["active"] = 0;
            update_backlight_power(world, display);
        }
        return;
    }
    // Both lists are copied before their keys are erased. Erasing them starts a fresh lid cycle,
    // and dropping "asleep_for_lid" lets the next closing put the Mac to sleep again.
    const json behind = world.value("panels_behind_lid", json::array());
    const json taken_out = world.value("panels_out_until_lid_cycle", json::array());
    world.erase("asleep_for_lid");
    world.erase("panels_out_until_lid_cycle");
    world.erase("panels_behind_lid");
    for (json &display : world["displays"]) {
        if (!is_builtin_panel(display)) continue;
        // A panel can still be online here because a closing that put the Mac to sleep leaves the
        // panel's fields as they were. One that a tool disabled before the closing is found only
        // in the taken-out list.
        const bool was_on = raw_answer(display, "online") == 1 || listed_in(behind, display["id"]) ||
                            listed_in(taken_out, display["id"]);
        if (!was_on) continue;
        display["online"] = 1;
        display["active"] = 1;
        display["asleep"] = 0;
        if (display["unlisted_when_disabled"].get<bool>()) set_listed(world, display, true);
        update_backlight_power(world, display);
    }
}

}  // namespace

void sleep_if_lid_keeps_dark(json &world, int64_t now_us) {
    // The "asleep_for_lid" flag makes repeated calls harmless: without it, each further event
    // during the same sleep would add another sleep event.
    if (!lid_closed(world) || world.value("asleep_for_lid", false) || has_awake_external(world)) return;
    world["asleep_for_lid"] = true;
    // Until the first opening the file holds; with none, the Mac wakes at the end of
    // the pause that reached the sleep, the lid still closed.
    int64_t opens_at = now_us;
    bool found = false;
    for (const json &event : world["events"]) {
        if (!event.contains("set") || event["set"] != "/lid" || event.value("value", json()) != "open") continue;
        const int64_t at = event["at_us"].get<int64_t>();
        // Events need not be sorted, so the earliest opening is searched for. With now at 5000000
        // and openings at 9000000 and 7000000, the second is taken and "sleep_us" becomes 2000000.
        if (at < now_us || (found && at >= opens_at)) continue;
        opens_at = at;
        found = true;
    }
    // At the front, the sleep comes before other events of the same time, as next_due_event
    // settles ties by position. The insertion shifts every index and invalidates references into
    // "events".
    world["events"].insert(world["events"].begin(), json{{"at_us", now_us}, {"sleep_us", opens_at - now_us}});
}

bool enables_behind_lid(const json &world, uint32_t id) {
    const json *display = find_display(world, id);
    return display != nullptr && is_builtin_panel(*display) && lid_closed(world);
}

void show_enable(json &world, uint32_t id) {
    json *display = display_that_shows(world, id, Change::enable);
    // A panel waiting for a lid cycle ignores the enable without any error; lid_moved is what
    // brings it back.
    if (display == nullptr || out_until_lid_cycle(world, id)) return;
    (*display)["online"] = 1;
    (*display)["active"] = 1;
    (*display)["asleep"] = 0;
    if ((*display)["unlisted_when_disabled"].get<bool>()) set_listed(world, *display, true);
    update_backlight_power(world, *display);
}

void show_disable(json &world, uint32_t id) {
    json *display = display_that_shows(world, id, Change::disable);
    if (display == nullptr) return;
    (*display)["online"] = 0;
    (*display)["active"] = 0;
    (*display)["asleep"] = 0;
    (*display)["in_mirror_set"] = 0;
    (*display)["mirrors"] = 0;
    if ((*display)["unlisted_when_disabled"].get<bool>()) set_listed(world, *display, false);
    // Must follow the "online" write, from which the power state is worked out; here it always
    // ends at 0.
    update_backlight_power(world, *display);
    note_panel_taken_out(world, *display);
}

void show_brightness(json &world, uint32_t id, double level) {
    json *display = display_that_shows(world, id, Change::brightness);
    if (display == nullptr) return;
    (*display)["brightness"] = level;
    // A level set on an offline display is kept, but its backlight power stays at 0 until the
    // display is online again.
    update_backlight_power(world, *display);
}

void show_mode_reapplied(json &world, uint32_t id) {
    // Looks the display up directly, since reapplying a mode is not one of the named changes and
    // so cannot be in the "never" list.
    json *display = find_display(world, id);
    if (display == nullptr) return;
    (*display)["dark_until_mode_reapplied"] = false;
    update_backlight_power(world, *display);
}

bool show_mirror(json &world, uint32_t panel, uint32_t external, int owner_pid) {
    json *mirror = display_that_shows(world, panel, Change::mirror);
    json *master = find_display(world, external);
    if (mirror == nullptr || master == nullptr) return false;
    (*mirror)["mirrors"] = external;
    (*mirror)["in_mirror_set"] = 1;
    (*master)["in_mirror_set"] = 1;
    // The inner pair becomes a JSON array, panel first, because its first element is not a string;
    // undo_configuration and show_desktop_clear rely on that order.
    world["app_configurations"].push_back(
        {{"pid", owner_pid}, {"mirror", {panel, external}}, {"hidden_windows", json::array()}});
    return true;
}

void show_desktop_clear(json &world, uint32_t panel, int owner_pid) {
    const json *display = display_that_shows(world, panel, Change::desktop_clear);
    if (display == nullptr) return;
    json *configuration = nullptr;
    // Without a mirror of this panel by the same process, the clear does nothing. If there are
    // several, the last one recorded takes the hidden windows.
    for (json &candidate : world["app_configurations"]) {
        if (candidate["pid"] == owner_pid && candidate["mirror"][0] == panel) configuration = &candidate;
    }
    if (configuration == nullptr) return;
    json &windows = world["windows"];
    for (size_t index = 0; index < windows.size(); ++index) {
        json &window = windows[index];
        // Windows already off screen are left out of the record, so that an undo does not show
        // what this change did not hide.
        if (window.value("owner", json()) != "Dock" || window.value("onscreen", json()) != true) continue;
        if (!same_bounds(window.value("bounds", json()), (*display)["bounds"])) continue;
        window["onscreen"] = false;
        (*configuration)["hidden_windows"].push_back(index);
    }
}

void show_delayed(json &world, Change change, uint32_t id, int owner_pid, int64_t now_us) {
    switch (change) {
        case Change::enable: show_enable(world, id); return;
        case Change::disable:
            show_disable(world, id);
            // The disabled display may have been the last awake external one while the lid was
            // closed.
            sleep_if_lid_keeps_dark(world, now_us);
            return;
        case Change::desktop_clear: show_desktop_clear(world, id, owner_pid); return;
        case Change::mirror:
        case Change::brightness: return;  // these show at once, never later
    }
}

bool undo_configurations_if(json &world, const std::function<bool(int owner_pid)> &ended) {
    // The configurations to keep are gathered aside and put back after the loop, so the array is
    // not altered while it is walked.
    json kept = json::array();
    bool dropped = false;
    for (const json &configuration : world["app_configurations"]) {
        if (ended(configuration["pid"].get<int>())) {
            undo_configuration(world, configuration);
            dropped = true;
        } else {
            kept.push_back(configuration);
        }
    }
    world["app_configurations"] = kept;
    return dropped;
}

json backlight_power_of(const json &world, const json &display) {
    // The first matching service answers; null means that none serves the display or that it holds
    // no current state.
    for (const json &service : world["backlight_services"]) {
        if (serves_display(service, display)) {
            return service["properties"]["IOPowerManagement"].value("CurrentPowerState", json());
        }
    }
    return nullptr;
}

void apply_set_event(json &world, const json &event, int64_t now_us) {
    // A copy, taken before the write, so that only a real move of the lid counts: setting "open"
    // on an open lid does nothing.
    const json lid_before = world.value("lid", json("open"));
    try {
        world[json::json_pointer(event["set"].get<std::string>())] = event["value"];
    } catch (const json::exception &error) {
        unusable_world("the event setting " + event["set"].get<std::string>() + " cannot apply: " + error.what());
    }
    const json &lid = world.value("lid", json("open"));
    if (lid != lid_before && (lid == "open" || lid == "closed")) lid_moved(world, lid == "closed", now_us);
    // An external display that left (or fell asleep) may have been all that kept a
    // Mac with its lid closed awake.
    if (world["displays"].is_array()) sleep_if_lid_keeps_dark(world, now_us);
}

std::optional<size_t> next_due_event(const json &world, int64_t until_us, bool (*eligible)(const json &event)) {
    const json &events = world["events"];
    std::optional<size_t> next;
    int64_t next_at = 0;
    for (size_t index = 0; index < events.size(); ++index) {
        const json &event = events[index];
        const int64_t at = event["at_us"].get<int64_t>();
        // The strict comparison keeps the first of equal times: for events at 30, 10 and 10 with a
        // limit of 20, index 1 is returned. The index holds only until the list is next changed.
        if (at > until_us || (next && at >= next_at) || !eligible(event)) continue;
        next = index;
        next_at = at;
    }
    return next;
}

bool apply_due_events(json &world, int64_t until_us) {
    const auto is_set_event = [](const json &event) { return kind_of_event(event) == EventKind::set; };
    bool applied_any = false;
    while (const std::optional<size_t> next = next_due_event(world, until_us, is_set_event)) {
        // Copied and removed before it is applied, because applying it may insert a sleep event
        // into the list. That is also why each round searches anew.
        const json event = world["events"][*next];
        world["events"].erase(*next);
        // The event's own time is passed, not the limit, so that a sleep it causes starts, and is
        // measured, from the moment of the event.
        apply_set_event(world, event, event["at_us"].get<int64_t>());
        applied_any = true;
    }
    if (applied_any) {
        // An event may have replaced a whole object with a partial one, so defaults are filled in
        // before the check, which ends the process on a value of a wrong kind.
        complete_world(world);
        check_world(world);
    }
    return applied_any;
}

}  // namespace sim
