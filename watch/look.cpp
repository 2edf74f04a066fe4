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

// The commands' choice among the candidates. One alone is the choice whatever it
// scores, so only several are scored, each with its walk of the registry.
CGDirectDisplayID choose_builtin(const CGDirectDisplayID candidates[], uint32_t count, CGDirectDisplayID preferred) {
    if (count == 1) return candidates[0];
    CandidateRanking ranking = kNoCandidateYet;
    for (uint32_t index = 0; index < count; ++index) rank_builtin_candidate(ranking, candidates[index], preferred);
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
    for (uint32_t index = 0; index < listing.count; ++index) {
        const CGDirectDisplayID display = listing.ids[index];
        // A virtual display never shows the panel's desktop, nor takes it over.
        if (is_virtual_display(display)) continue;
        if (CGDisplayIsBuiltin(display) == 1) {
            candidates[candidate_count++] = display;
        } else {
            count_external(display, look);
        }
    }
    look->builtin = choose_builtin(candidates, candidate_count, preferred);
    // Only the panel the watch acts on is looked at closely.
    if (look->builtin != 0) look->panel = place_of_panel(look->builtin);
    return kCGErrorSuccess;
}
