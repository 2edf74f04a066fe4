#include "watch/look.h"

#include "observe/listing.h"
#include "observe/snapshot.h"

namespace {

PanelPlace place_of_panel(CGDirectDisplayID panel) {
    if (CGDisplayIsOnline(panel) != 1 || CGDisplayIsActive(panel) != 1) return PanelPlace::out;
    return CGDisplayIsInMirrorSet(panel) != 0 ? PanelPlace::mirrored : PanelPlace::in_desktop;
}

// An external display is asked whether it is awake only once it is known to be online.
void count_external(CGDirectDisplayID display, DisplayLook *look) {
    if (CGDisplayIsOnline(display) != 1) return;
    ++look->online_externals;
    if (CGDisplayIsActive(display) == 1 && CGDisplayIsAsleep(display) == 0) ++look->awake_externals;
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

CGError look_at_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, DisplayLook *look) {
    *look = {0, PanelPlace::out, 0, 0, false};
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
        // A virtual display never shows the panel's desktop, nor takes it over.
        if (is_virtual_display(display)) continue;
        if (CGDisplayIsBuiltin(display) == 1) {
            candidates[candidate_count++] = display;
        } else {
            count_external(display, look);
        }
    }
    look->builtin = choose_builtin(candidates, candidate_count, preferred, preferred_listed);
    // Only the panel the watch acts on is looked at closely.
    if (look->builtin != 0) look->panel = place_of_panel(look->builtin);
    // A panel's ID changes when it comes back, never while it is out: another display
    // found out (a stale entry, when the registry could not tell the two apart) does
    // not take the place of the panel the watch knows while that still answers as a
    // built-in display.
    if (look->panel == PanelPlace::out && preferred != 0 && look->builtin != preferred &&
        CGDisplayIsBuiltin(preferred) == 1 && !is_virtual_display(preferred)) {
        look->builtin = preferred;
        look->panel = place_of_panel(preferred);
    }
    return kCGErrorSuccess;
}
