// Small builders for simulated worlds, named for what they describe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace lidgate_test {

using json = nlohmann::json;

inline constexpr uint32_t kPanelVendor = 1552;
inline constexpr uint32_t kPanelModel = 41240;
inline constexpr int kDesktopLevel = -2147483623;

// The laptop panel and one external monitor, as a fresh world file holds them.
json default_world();

// A built-in panel with Apple's vendor and model numbers, online, active, lit.
json panel(uint32_t id = 1);
// An awake external monitor.
json monitor(uint32_t id, bool main = false);
// A display that calls itself vendor "unkn", model "virt".
json virtual_display(uint32_t id);
// A backlight service of class AppleBacklightDisplay.
json backlight(int64_t vendor = kPanelVendor, int64_t product = kPanelModel, int current = 4,
               int maximum = 4);
// The Dock's desktop window on a display with these bounds.
json desktop_window(int number, const json &bounds);

// A world of exactly these displays, services and windows. (Vectors, because a
// braced list of one JSON value would be taken for a copy of that value.)
json world_of(const std::vector<json> &displays, const std::vector<json> &services = {},
              const std::vector<json> &windows = {});

// The catalogue of the worlds the tests share.

// The panel, with these changes, beside an external monitor that is not the main
// display; no windows.
json panel_world(const json &panel_changes = json::object(), const std::vector<json> &services = {backlight()});

// A desktop session: the panel, with these changes, and the main monitor, each with
// its desktop window.
json desktop_world(const json &panel_changes, const std::vector<json> &services);

// The panel, the main monitor and a second monitor 5, with these changes.
json three_displays(const json &monitor_changes = json::object());

// The default world's two displays, the panel and the main monitor, with these
// changes: a patch to merge into a world with `with`.
json changed_displays(const json &panel_changes, const json &monitor_changes = json::object());

// Faults and events, as patches to merge into a world with `with`.
json fault_entry(const char *call, const json &result, int nth = 0);  // nth 0: every call
json faults(const std::vector<json> &entries);
json fault(const char *call, const json &result, int nth = 0);
json event_entry(int64_t at_us, const std::string &pointer, const json &value);
json events(const std::vector<json> &entries);
json event(int64_t at_us, const std::string &pointer, const json &value);

// `base` with `changes` merged in (RFC 7386), for one-line variations.
json with(json base, const json &changes);

}  // namespace lidgate_test
