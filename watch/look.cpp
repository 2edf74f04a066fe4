#include "watch/look.h"

#include "observe/listing.h"
#include "observe/snapshot.h"

#include <cstring>
#include <initializer_list>

namespace {

// FNV-1a, a value at a time: cheap, and nothing to allocate.
constexpr uint64_t kShapeStart = 14695981039346656037ull;

void fold(uint64_t &shape, uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
        shape ^= (value >> (8 * byte)) & 0xff;
        shape *= 1099511628211ull;
    }
}

// A monitor's numbers, each asked of the window server only when a pattern needs it.
struct MonitorNumbers {
    CGDirectDisplayID display;
    uint32_t vendor;  // already read by the test for a virtual display
    uint32_t model;
    uint32_t serial;
    bool has_model;
    bool has_serial;
};

uint32_t model_of(MonitorNumbers &numbers) {
    if (!numbers.has_model) numbers.model = CGDisplayModelNumber(numbers.display);
    numbers.has_model = true;
    return numbers.model;
}

uint32_t serial_of(MonitorNumbers &numbers) {
    if (!numbers.has_serial) numbers.serial = CGDisplaySerialNumber(numbers.display);
    numbers.has_serial = true;
    return numbers.serial;
}

bool matches(const MonitorPattern &pattern, MonitorNumbers &numbers) {
    if (pattern.vendor != numbers.vendor) return false;
    if (pattern.parts >= 2 && pattern.model != model_of(numbers)) return false;
    return pattern.parts < 3 || pattern.serial == serial_of(numbers);
}

bool matches_any(const MonitorPatterns &patterns, MonitorNumbers &numbers) {
    for (uint32_t index = 0; index < patterns.count; ++index) {
        if (matches(patterns.patterns[index], numbers)) return true;
    }
    return false;
}

bool is_chosen(const MonitorChoice &choice, MonitorNumbers &numbers) {
    if (choice.only.count > 0 && !matches_any(choice.only, numbers)) return false;
    return !matches_any(choice.ignore, numbers);
}

void fold_bounds(uint64_t &shape, const CGRect &bounds) {
    for (const CGFloat part : {bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height}) {
        const double value = static_cast<double>(part);
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        fold(shape, bits);
    }
}

PanelPlace place_of_panel(CGDirectDisplayID panel, uint64_t &shape) {
    const boolean_t online = CGDisplayIsOnline(panel);
    fold(shape, static_cast<uint64_t>(online));
    if (online != 1) return PanelPlace::out;
    const boolean_t active = CGDisplayIsActive(panel);
    fold(shape, static_cast<uint64_t>(active));
    if (active != 1) return PanelPlace::out;
    const boolean_t mirrored = CGDisplayIsInMirrorSet(panel);
    fold(shape, static_cast<uint64_t>(mirrored));
    return mirrored != 0 ? PanelPlace::mirrored : PanelPlace::in_desktop;
}

// An external display is asked whether it sleeps only once it is known to be online,
// and whether it is active only when it does not: a display that sleeps may answer
// inactive, and its sleep must not read as a change of the configuration. Every online
// one is part of the configuration's shape; only one that the patterns choose (its
// model and serial asked only when a pattern needs them) counts as awake.
void count_external(CGDirectDisplayID display, uint32_t vendor, const MonitorChoice &choice, DisplayLook *look) {
    const boolean_t online = CGDisplayIsOnline(display);
    fold(look->shape, static_cast<uint64_t>(online));
    if (online != 1) return;
    const uint32_t slot = look->online_externals++;
    const boolean_t asleep = CGDisplayIsAsleep(display);
    look->online_ids[slot] = display;
    look->online_asleep[slot] = asleep != 0;
    const boolean_t active = asleep == 0 ? CGDisplayIsActive(display) : 1;
    fold(look->shape, static_cast<uint64_t>(active));
    fold_bounds(look->shape, CGDisplayBounds(display));
    MonitorNumbers numbers{display, vendor, 0, 0, false, false};
    if (!chooses_every_monitor(choice) && !is_chosen(choice, numbers)) {
        if (look->online_passed_over++ == 0) look->first_passed_over = display;
        return;
    }
    if (look->first_chosen == 0) look->first_chosen = display;
    if (asleep == 0 && active == 1) look->chosen_awake[look->awake_externals++] = display;
}

// The commands' choice among the candidates, the panel the watch knows competing too
// when it has left the list. One alone is the choice whatever it scores, so only
// several are scored, each with its walk of the registry.
CGDirectDisplayID choose_builtin(const CGDirectDisplayID candidates[], uint32_t count, CGDirectDisplayID preferred,
                                 bool preferred_listed) {
    if (count == 1 && (preferred_listed || preferred == 0)) return candidates[0];
    CandidateRanking ranking = kNoCandidateYet;
    for (uint32_t index = 0; index < count; ++index) rank_builtin_candidate(ranking, candidates[index], preferred);
    if (!preferred_listed) rank_unlisted_preferred(ranking, preferred);
    return chosen_builtin(ranking, preferred);
}

}  // namespace

CGDirectDisplayID mirror_target(const DisplayLook &look) {
    for (uint32_t index = 0; index < look.awake_externals; ++index) {
        if (CGDisplayIsMain(look.chosen_awake[index]) != 0) return look.chosen_awake[index];
    }
    return look.awake_externals > 0 ? look.chosen_awake[0] : 0;
}

CGError look_at_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, DisplayLook *look,
                         const MonitorChoice &choice) {
    *look = {};
    look->panel = PanelPlace::out;
    look->shape = kShapeStart;
    DisplayListing listing;
    const CGError error = read_display_listing(calls, &listing);
    if (error != kCGErrorSuccess) return error;
    if (listing.cut_short) {
        look->cut_short = true;
        return kCGErrorSuccess;
    }

    CGDirectDisplayID candidates[kDisplayListCapacity];
    uint32_t candidate_count = 0;
    bool preferred_listed = false;
    for (uint32_t index = 0; index < listing.count; ++index) {
        const CGDirectDisplayID display = listing.ids[index];
        preferred_listed = preferred_listed || display == preferred;
        fold(look->shape, display);
        // A virtual display never shows the panel's desktop, nor takes it over.
        uint32_t vendor = 0;
        if (is_virtual_display(display, &vendor)) continue;
        if (CGDisplayIsBuiltin(display) == 1) {
            candidates[candidate_count++] = display;
        } else {
            count_external(display, vendor, choice, look);
        }
    }
    look->builtin = choose_builtin(candidates, candidate_count, preferred, preferred_listed);
    // Only the panel the watch acts on is looked at closely.
    if (look->builtin != 0) look->panel = place_of_panel(look->builtin, look->shape);
    // A panel's ID changes when it comes back, never while it is out: another display
    // found out (a stale entry, when the registry could not tell the two apart) does
    // not take the place of the panel the watch knows while that still answers as a
    // built-in display.
    if (look->panel == PanelPlace::out && preferred != 0 && look->builtin != preferred &&
        CGDisplayIsBuiltin(preferred) == 1 && !is_virtual_display(preferred)) {
        look->builtin = preferred;
        look->panel = place_of_panel(preferred, look->shape);
    }
    return kCGErrorSuccess;
}
