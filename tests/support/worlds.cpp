/*
 * Builds the JSON worlds the tests run in, from the bottom up: small builders make one display,
 * service or window, world_of gathers them into three arrays, and the larger worlds combine these,
 * varying a piece through with. The fault, event and changed-display builders return partial
 * objects instead, which take effect once merged into a world. No state is kept between calls.
 */
#include "worlds.h"

#include "lidgate_sim/session.h"

namespace lidgate_test {

json default_world() { return lidgate_sim::default_world(); }

json panel(uint32_t id) {
    return {{"id", id},           {"builtin", 1},         {"vendor", kPanelVendor},
            {"model", kPanelModel}, {"bounds", {0, 0, 1512, 982}}, {"brightness", 0.75}};
}

json monitor(uint32_t id, bool main) {
    // The model follows the id, so monitor 2 has model 30002 and monitor 5 has 30005, while vendor
    // and bounds are the same for both.
    return {{"id", id}, {"main", main ? 1 : 0}, {"vendor", 7789}, {"model", 30000 + id},
            {"bounds", {1512, 0, 2560, 1440}}};
}

json virtual_display(uint32_t id) {
    return {{"id", id}, {"vendor", 0x756E6B6E}, {"model", 0x76697274}};
}

json backlight(int64_t vendor, int64_t product, int current, int maximum) {
    return {{"properties",
             {{"DisplayVendorID", vendor},
              {"DisplayProductID", product},
              {"IOPowerManagement", {{"CurrentPowerState", current}, {"MaxPowerState", maximum}}}}}};
}

json desktop_window(int number, const json &bounds) {
    return {{"number", number}, {"owner", "Dock"}, {"layer", kDesktopLevel - 1},
            {"bounds", bounds}, {"onscreen", true}};
}

json world_of(const std::vector<json> &displays, const std::vector<json> &services,
              const std::vector<json> &windows) {
    return {{"displays", json(displays)}, {"backlight_services", json(services)}, {"windows", json(windows)}};
}

json panel_world(const json &panel_changes, const std::vector<json> &services) {
    return world_of({with(panel(1), panel_changes), monitor(2)}, services);
}

json desktop_world(const json &panel_changes, const std::vector<json> &services) {
    // The window bounds repeat those in panel and monitor. A change to the panel's bounds through
    // panel_changes does not move window 41.
    return world_of({with(panel(1), panel_changes), monitor(2, true)}, services,
                    {desktop_window(41, {0, 0, 1512, 982}), desktop_window(42, {1512, 0, 2560, 1440})});
}

json three_displays(const json &monitor_changes) {
    return world_of({panel(1), monitor(2, true), with(monitor(5), monitor_changes)}, {backlight()});
}

json changed_displays(const json &panel_changes, const json &monitor_changes) {
    // Both displays are written out in full because a merge patch replaces an array whole: listing
    // just the changed one would drop the other.
    return {{"displays", json::array({with(panel(1), panel_changes), with(monitor(2, true), monitor_changes)})}};
}

json fault_entry(const char *call, const json &result, int nth) {
    json entry = {{"call", call}, {"result", result}};
    if (nth > 0) entry["nth"] = nth;
    return entry;
}

// Merging a second faults patch replaces the first one's list, so entries that must act together
// belong in one call. The same holds for events.
json faults(const std::vector<json> &entries) { return {{"faults", json(entries)}}; }

json fault(const char *call, const json &result, int nth) { return faults({fault_entry(call, result, nth)}); }

json event_entry(int64_t at_us, const std::string &pointer, const json &value) {
    return {{"at_us", at_us}, {"set", pointer}, {"value", value}};
}

json events(const std::vector<json> &entries) { return {{"events", json(entries)}}; }

json event(int64_t at_us, const std::string &pointer, const json &value) {
    return events({event_entry(at_us, pointer, value)});
}

// A null inside changes removes that key from base, and nested objects merge key by key.
json with(json base, const json &changes) {
    // `{}` reads as null, which as a patch would replace the whole value.
    if (!changes.is_null()) base.merge_patch(changes);
    return base;
}

}  // namespace lidgate_test
