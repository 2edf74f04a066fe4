#include "observe/snapshot.h"

#include "base/failure.h"
#include "observe/listing.h"
#include "platform/cf_values.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

namespace {

constexpr uint32_t kVirtualVendor = 0x756E6B6E;  // "unkn"
constexpr uint32_t kVirtualModel = 0x76697274;   // "virt"

// Candidate scores: the backlight service outweighs the state and the preference
// together, and the preference only separates candidates that are otherwise equal.
constexpr int kScoreOnlineAndActive = 4;
constexpr int kScoreOnlineOnly = 2;
constexpr int kScorePreferred = 1;
constexpr int kScoreBacklight = 8;

struct Survey {
    CandidateRanking ranking = kNoCandidateYet;
    CGDirectDisplayID external = 0;
    uint32_t awake_externals = 0;
};

int candidate_score(CGDirectDisplayID display, bool online, CGDirectDisplayID preferred) {
    int score = 0;
    if (online) score += CGDisplayIsActive(display) == 1 ? kScoreOnlineAndActive : kScoreOnlineOnly;
    if (display == preferred) score += kScorePreferred;
    int32_t current = -1;
    int32_t maximum = -1;
    if (find_backlight_power(display, &current, &maximum)) score += kScoreBacklight;
    return score;
}

void count_external(Survey &survey, CGDirectDisplayID display) {
    if (!is_awake(display)) return;
    ++survey.awake_externals;
    // The main display is the one the user works on, so it takes over when it can.
    if (survey.external == 0 || CGDisplayIsMain(display) != 0) survey.external = display;
}

bool power_states_of_matching_service(CGDirectDisplayID display, CFTypeRef vendor,
                                      CFTypeRef product, CFTypeRef power, int32_t *current,
                                      int32_t *maximum) {
    if (vendor == nullptr || product == nullptr || power == nullptr) return false;
    if (!has_type(power, CFDictionaryGetTypeID())) return false;
    int32_t vendor_id = 0;
    int32_t product_id = 0;
    if (!read_int32(vendor, kCFNumberSInt32Type, &vendor_id)) return false;
    if (!read_int32(product, kCFNumberSInt32Type, &product_id)) return false;
    if (static_cast<uint32_t>(vendor_id) != CGDisplayVendorNumber(display)) return false;
    if (static_cast<uint32_t>(product_id) != CGDisplayModelNumber(display)) return false;
    const auto power_states = static_cast<CFDictionaryRef>(power);
    CFTypeRef current_state = CFDictionaryGetValue(power_states, CFSTR("CurrentPowerState"));
    CFTypeRef maximum_state = CFDictionaryGetValue(power_states, CFSTR("MaxPowerState"));
    if (current_state == nullptr || maximum_state == nullptr) return false;
    return read_int32(current_state, kCFNumberIntType, current) &&
           read_int32(maximum_state, kCFNumberIntType, maximum);
}

bool read_service_power(io_service_t service, CGDirectDisplayID display, int32_t *current,
                        int32_t *maximum) {
    CFTypeRef vendor = IORegistryEntryCreateCFProperty(service, CFSTR("DisplayVendorID"),
                                                       kCFAllocatorDefault, 0);
    CFTypeRef product = IORegistryEntryCreateCFProperty(service, CFSTR("DisplayProductID"),
                                                        kCFAllocatorDefault, 0);
    CFTypeRef power = IORegistryEntryCreateCFProperty(service, CFSTR("IOPowerManagement"),
                                                      kCFAllocatorDefault, 0);
    const bool matched =
        power_states_of_matching_service(display, vendor, product, power, current, maximum);
    if (vendor != nullptr) CFRelease(vendor);
    if (product != nullptr) CFRelease(product);
    if (power != nullptr) CFRelease(power);
    return matched;
}

}  // namespace

bool is_virtual_display(CGDirectDisplayID display) {
    uint32_t vendor = 0;
    return is_virtual_display(display, &vendor);
}

bool is_virtual_display(CGDirectDisplayID display, uint32_t *vendor) {
    *vendor = CGDisplayVendorNumber(display);
    // The model is asked for only when the vendor already says "unkn".
    return *vendor == kVirtualVendor && CGDisplayModelNumber(display) == kVirtualModel;
}

bool has_virtual_numbers(uint32_t vendor, uint32_t model) {
    return vendor == kVirtualVendor && model == kVirtualModel;
}

bool is_awake(boolean_t online, boolean_t active, boolean_t asleep) {
    return online == 1 && active == 1 && asleep == 0;
}

bool is_awake(CGDirectDisplayID display) {
    // Each answer is judged as soon as it is in, those not yet asked taken as awake.
    const boolean_t online = CGDisplayIsOnline(display);
    if (!is_awake(online, 1, 0)) return false;
    const boolean_t active = CGDisplayIsActive(display);
    if (!is_awake(online, active, 0)) return false;
    return is_awake(online, active, CGDisplayIsAsleep(display));
}

bool find_backlight_power(CGDirectDisplayID display, int32_t *current, int32_t *maximum) {
    CFMutableDictionaryRef matching = IOServiceMatching("AppleBacklightDisplay");
    if (matching == nullptr) return false;
    io_iterator_t services = IO_OBJECT_NULL;
    // The call takes over the matching dictionary, whatever it returns.
    if (IOServiceGetMatchingServices(kIOMainPortDefault, matching, &services) != KERN_SUCCESS) {
        return false;
    }
    bool found = false;
    while (!found) {
        const io_service_t service = IOIteratorNext(services);
        if (service == IO_OBJECT_NULL) break;
        found = read_service_power(service, display, current, maximum);
        IOObjectRelease(service);
    }
    IOObjectRelease(services);
    return found;
}

void rank_builtin_candidate(CandidateRanking &ranking, CGDirectDisplayID display, CGDirectDisplayID preferred) {
    const bool online = CGDisplayIsOnline(display) == 1;
    const int score = candidate_score(display, online, preferred);
    ranking.any_online = ranking.any_online || online;
    if (score > ranking.best_score) {
        ranking.best_score = score;
        ranking.best = display;
        ranking.ambiguous = false;
    } else if (score == ranking.best_score && display != ranking.best) {
        ranking.ambiguous = true;
    }
}

void rank_unlisted_preferred(CandidateRanking &ranking, CGDirectDisplayID preferred) {
    if (preferred == 0 || ranking.best_score < 0) return;
    if (CGDisplayIsBuiltin(preferred) != 1 || is_virtual_display(preferred)) return;
    const int score = candidate_score(preferred, CGDisplayIsOnline(preferred) == 1, 0);
    const bool wins = ranking.any_online ? score > ranking.best_score : score >= ranking.best_score;
    if (wins) ranking = {score, preferred, false, ranking.any_online};
}

CGDirectDisplayID chosen_builtin(const CandidateRanking &ranking, CGDirectDisplayID preferred) {
    if (ranking.ambiguous) return 0;
    if (ranking.best != 0 || preferred == 0) return ranking.best;
    // The preferred display stands in, listed or not, online or not, when it is a panel.
    if (CGDisplayIsBuiltin(preferred) != 1 || is_virtual_display(preferred)) return 0;
    return preferred;
}

CGError survey_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, DisplaySurvey *found) {
    *found = DisplaySurvey{};
    found->chosen_score = -1;
    DisplayListing listing;
    const CGError error = read_display_listing(calls, &listing);
    if (error != kCGErrorSuccess) return error;
    found->listed = listing.count;
    // No choice is made from a list that may have been cut short.
    found->cut_short = listing.cut_short;
    if (listing.cut_short) return kCGErrorSuccess;

    Survey survey;
    for (uint32_t index = 0; index < listing.count; ++index) {
        const CGDirectDisplayID display = listing.ids[index];
        found->preferred_listed = found->preferred_listed || display == preferred;
        if (is_virtual_display(display)) {
            ++found->virtual_displays;
            continue;
        }
        if (CGDisplayIsBuiltin(display) == 1) {
            ++found->candidates;
            const CGDirectDisplayID best_before = survey.ranking.best;
            rank_builtin_candidate(survey.ranking, display, preferred);
            if (survey.ranking.ambiguous && survey.ranking.best == best_before && display != best_before) {
                found->tied[0] = best_before;
                found->tied[1] = display;
            }
        } else {
            count_external(survey, display);
        }
    }

    if (!found->preferred_listed) rank_unlisted_preferred(survey.ranking, preferred);
    found->snapshot = {chosen_builtin(survey.ranking, preferred), survey.external, survey.ranking.ambiguous,
                       survey.awake_externals};
    if (found->snapshot.builtin == survey.ranking.best) found->chosen_score = survey.ranking.best_score;
    return kCGErrorSuccess;
}

bool score_has_backlight(int score) { return score >= kScoreBacklight; }
bool score_is_online(int score) { return (score % kScoreBacklight) >= kScoreOnlineOnly; }
bool score_is_active(int score) { return (score % kScoreBacklight) >= kScoreOnlineAndActive; }
bool score_is_preferred(int score) { return score % kScoreOnlineOnly == kScorePreferred; }

DisplaySnapshot snapshot_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred) {
    DisplaySurvey survey;
    exit_on_graphics_error(survey_displays(calls, preferred, &survey), "Listing displays");
    if (survey.cut_short) fail_with("Too many displays to identify the built-in display safely.");
    return survey.snapshot;
}
