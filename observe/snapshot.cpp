#include "observe/snapshot.h"

#include "base/failure.h"
#include "observe/listing.h"
#include "platform/cf_values.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <cstring>
#include <initializer_list>

namespace {

constexpr uint32_t kVirtualVendor = 0x756E6B6E;  // "unkn"
constexpr uint32_t kVirtualModel = 0x76697274;   // "virt"

// Candidate scores: the backlight service outweighs the state and the preference
// together, and the preference only separates candidates that are otherwise equal.
constexpr int kScoreOnlineAndActive = 4;
constexpr int kScoreOnlineOnly = 2;
constexpr int kScorePreferred = 1;
// An online, active and preferred candidate without a backlight service reaches 4 + 1 = 5, so an
// offline one with the service still wins with 8.
constexpr int kScoreBacklight = 8;

// The shape starts here and takes each value in turn (FNV-1a): cheap, and nothing to
// allocate.
constexpr uint64_t kShapeStart = 14695981039346656037ull;

void fold(uint64_t &shape, uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
        shape ^= (value >> (8 * byte)) & 0xff;
        shape *= 1099511628211ull;
    }
}

void fold_bounds(uint64_t &shape, const CGRect &bounds) {
    for (const CGFloat part : {bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height}) {
        const double value = static_cast<double>(part);
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        fold(shape, bits);
    }
}

// A built-in candidate as far as it has been asked: its state as the score counts it,
// and its score, the backlight counted once it was looked up.
struct Candidate {
    CGDirectDisplayID display;
    bool online;
    bool active;
    int score;
};

// The survey under way: the candidates in list order, and the choice among them.
struct Ranking {
    Candidate candidates[kDisplayListCapacity];
    int best_score = -1;
    CGDirectDisplayID best = 0;
    uint32_t best_index = 0;
    bool ambiguous = false;   // two different candidates share the best score so far
    bool any_online = false;  // a candidate ranked so far was online
    bool scored = true;       // false: a lone candidate taken without its backlight
};

int state_score(bool online, bool active) {
    if (!online) return 0;
    return active ? kScoreOnlineAndActive : kScoreOnlineOnly;
}

// The candidate's state, CGDisplayIsActive asked only of one that is online.
Candidate ask_state(CGDirectDisplayID display, CGDirectDisplayID preferred) {
    const bool online = CGDisplayIsOnline(display) == 1;
    const bool active = online && CGDisplayIsActive(display) == 1;
    const int preference = display == preferred ? kScorePreferred : 0;
    return {display, online, active, state_score(online, active) + preference};
}

void add_backlight(Candidate &candidate) {
    int32_t current = -1;
    int32_t maximum = -1;
    if (find_backlight_power(candidate.display, &current, &maximum)) candidate.score += kScoreBacklight;
}

// A higher score takes the lead and clears a tie; an equal one from another display
// is a tie, remembered in `tied` with the best.
void rank(Ranking &ranking, const Candidate &candidate, uint32_t index, DisplaySurvey *found) {
    ranking.any_online = ranking.any_online || candidate.online;
    if (candidate.score > ranking.best_score) {
        ranking.best_score = candidate.score;
        ranking.best = candidate.display;
        ranking.best_index = index;
        ranking.ambiguous = false;
    } else if (candidate.score == ranking.best_score && candidate.display != ranking.best) {
        found->tied[0] = ranking.best;
        found->tied[1] = candidate.display;
        ranking.ambiguous = true;
    }
}

// A preferred display that was not listed (a panel that left the list when it was
// switched off) takes the place of the built-in candidates that were, scored without
// the point for being named: when every listed candidate is offline, as soon as it is
// as good as the best of them (tied among themselves or not), since a stale built-in
// entry left in the list, offline, must never take the place of the panel a run
// proved; when one is online, only when it scores strictly higher, since an online
// candidate as good as it may well be the panel. With no candidate listed it does
// nothing, and the choice lets `preferred` stand in unscored. Returns whether it won.
bool rank_unlisted_preferred(Ranking &ranking, CGDirectDisplayID preferred, Candidate *scored) {
    if (preferred == 0 || ranking.best_score < 0) return false;
    if (CGDisplayIsBuiltin(preferred) != 1 || is_virtual_display(preferred)) return false;
    *scored = ask_state(preferred, 0);
    add_backlight(*scored);
    const bool wins = ranking.any_online ? scored->score > ranking.best_score : scored->score >= ranking.best_score;
    if (wins) {
        ranking.best_score = scored->score;
        ranking.best = preferred;
        ranking.ambiguous = false;
    }
    return wins;
}

// The built-in display once the list is done: none when ambiguous; when no candidate
// was listed, `preferred` stands in, listed or not, online or not, if it is a panel.
CGDirectDisplayID chosen_builtin(const Ranking &ranking, CGDirectDisplayID preferred) {
    if (ranking.ambiguous) return 0;
    if (ranking.best != 0 || preferred == 0) return ranking.best;
    if (CGDisplayIsBuiltin(preferred) != 1 || is_virtual_display(preferred)) return 0;
    return preferred;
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

// "--only" (every monitor when it is not given) and no "--ignore".
bool is_chosen(const MonitorChoice &choice, CGDirectDisplayID display, uint32_t vendor) {
    if (chooses_every_monitor(choice)) return true;
    MonitorNumbers numbers{display, vendor, 0, 0, false, false};
    if (choice.only.count > 0 && !matches_any(choice.only, numbers)) return false;
    return !matches_any(choice.ignore, numbers);
}

// An external display counts as awake when it is online, active and not asleep, and
// the choice takes it; the main display among those takes over from the panel when it
// can, since it is the one the user works on. A command asks no further than the first
// answer that rules it out. A survey of the configuration asks whether an online one
// sleeps even when it answers inactive, since a display that sleeps may, and its sleep
// must not read as a change of the shape; every online one is part of the shape.
void survey_external(const MonitorChoice &choice, SurveyDepth depth, CGDirectDisplayID display, uint32_t vendor,
                     DisplaySurvey *found) {
    const bool configuration = depth == SurveyDepth::configuration;
    const boolean_t online = CGDisplayIsOnline(display);
    if (configuration) fold(found->shape, static_cast<uint64_t>(online));
    if (online != 1) return;
    const uint32_t slot = found->online_externals++;
    const bool chosen = is_chosen(choice, display, vendor);
    if (!chosen && found->online_passed_over++ == 0) found->first_passed_over = display;
    if (chosen && found->first_chosen == 0) found->first_chosen = display;
    if (!chosen && !configuration) return;
    const boolean_t active = CGDisplayIsActive(display);
    if (active != 1 && !configuration) return;
    const boolean_t asleep = CGDisplayIsAsleep(display);
    if (configuration) {
        fold(found->shape, static_cast<uint64_t>(asleep != 0 ? 1 : active));
        fold_bounds(found->shape, CGDisplayBounds(display));
        found->online[slot] = display;
        found->online_asleep[slot] = asleep != 0;
    }
    if (!chosen || !is_awake(online, active, asleep)) return;
    ++found->snapshot.awake_externals;
    if (found->snapshot.external == 0 || CGDisplayIsMain(display) != 0) found->snapshot.external = display;
}

// A survey of the configuration scores its candidates only once the list is done, and
// only when the choice could differ: one candidate listed alone, with no unlisted
// preferred display to compete, is the choice whatever it scores, so its registry is
// not walked. A command scores each as it is listed.
void rank_candidates(Ranking &ranking, CGDirectDisplayID preferred, SurveyDepth depth, DisplaySurvey *found) {
    const bool alone = found->candidates == 1 && (found->preferred_listed || preferred == 0);
    const bool deferred = depth == SurveyDepth::configuration;
    ranking.scored = !(deferred && alone);
    for (uint32_t index = 0; index < found->candidates; ++index) {
        Candidate &candidate = ranking.candidates[index];
        if (deferred && !alone) add_backlight(candidate);
        rank(ranking, candidate, index, found);
    }
}

// The chosen panel's place, from the state its score asked for, or asked now of a
// panel that was not scored; the mirror set only of one online and active.
PanelPlace place_of_panel(CGDirectDisplayID panel, const Candidate *known, uint64_t &shape) {
    const bool online = known != nullptr ? known->online : CGDisplayIsOnline(panel) == 1;
    fold(shape, online);
    if (!online) return PanelPlace::out;
    const bool active = known != nullptr ? known->active : CGDisplayIsActive(panel) == 1;
    fold(shape, active);
    if (!active) return PanelPlace::out;
    const bool mirrored = CGDisplayIsInMirrorSet(panel) != 0;
    fold(shape, mirrored);
    return mirrored ? PanelPlace::mirrored : PanelPlace::in_desktop;
}

// The IDs are compared before the power states are read, so a service belonging to another display
// leaves the outputs untouched. Null and type checks come first because the Core Foundation calls
// below need a real dictionary.
bool power_states_of_matching_service(CGDirectDisplayID display, CFTypeRef vendor,
                                      CFTypeRef product, CFTypeRef power, int32_t *current,
                                      int32_t *maximum) {
    if (vendor == nullptr || product == nullptr || power == nullptr) return false;
    if (!has_type(power, CFDictionaryGetTypeID())) return false;
    int32_t vendor_id = 0;
    int32_t product_id = 0;
    if (!read_int32(vendor, kCFNumberSInt32Type, &vendor_id)) return false;
    if (!read_int32(product, kCFNumberSInt32Type, &product_id)) return false;
    // The registry number is read as signed; the cast compares its bits with the unsigned display
    // number, so -1 would equal 4294967295.
    if (static_cast<uint32_t>(vendor_id) != CGDisplayVendorNumber(display)) return false;
    if (static_cast<uint32_t>(product_id) != CGDisplayModelNumber(display)) return false;
    const auto power_states = static_cast<CFDictionaryRef>(power);
    // These values are borrowed from the dictionary: they are not released here and must be read
    // while the caller still holds `power`.
    CFTypeRef current_state = CFDictionaryGetValue(power_states, CFSTR("CurrentPowerState"));
    CFTypeRef maximum_state = CFDictionaryGetValue(power_states, CFSTR("MaxPowerState"));
    if (current_state == nullptr || maximum_state == nullptr) return false;
    return read_int32(current_state, kCFNumberIntType, current) &&
           read_int32(maximum_state, kCFNumberIntType, maximum);
}

// The three created properties belong to this function. Matching is done in a separate function so
// that its many early returns all come back to the releases below.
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
    // CFRelease must not be given null, and a service may lack any of these properties.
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

// Stops at the first service that matches and has readable power states; one that matches but
// cannot be read does not end the search.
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
        // Each service from the iterator carries its own reference, released whether it matched or
        // not.
        IOObjectRelease(service);
    }
    IOObjectRelease(services);
    return found;
}

CGError survey_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, const MonitorChoice &choice,
                        SurveyDepth depth, DisplaySurvey *found, bool behind_closed_lid) {
    *found = DisplaySurvey{};
    found->chosen_score = -1;
    found->panel = PanelPlace::out;
    found->shape = kShapeStart;
    DisplayListing listing;
    const CGError error = read_display_listing(calls, &listing);
    if (error != kCGErrorSuccess) return error;
    // No choice is made from a list that may have been cut short.
    found->cut_short = listing.cut_short;
    if (listing.cut_short) {
        for (uint32_t index = 0; index < listing.count; ++index) {
            if (!repeats_earlier_entry(listing, index)) ++found->listed;
        }
        return kCGErrorSuccess;
    }

    const bool configuration = depth == SurveyDepth::configuration;
    Ranking ranking;
    for (uint32_t index = 0; index < listing.count; ++index) {
        if (repeats_earlier_entry(listing, index)) continue;
        const CGDirectDisplayID display = listing.entries[index];
        ++found->listed;
        found->preferred_listed = found->preferred_listed || display == preferred;
        if (configuration) fold(found->shape, display);
        uint32_t vendor = 0;
        if (is_virtual_display(display, &vendor)) {
            ++found->virtual_displays;
            continue;
        }
        if (CGDisplayIsBuiltin(display) == 1) {
            Candidate &candidate = ranking.candidates[found->candidates++];
            candidate = ask_state(display, preferred);
            if (!configuration) add_backlight(candidate);
        } else if (!behind_closed_lid || display != preferred) {
            survey_external(choice, depth, display, vendor, found);
        }
    }

    rank_candidates(ranking, preferred, depth, found);
    Candidate unlisted{};
    const bool unlisted_won = !found->preferred_listed && rank_unlisted_preferred(ranking, preferred, &unlisted);
    const CGDirectDisplayID builtin = chosen_builtin(ranking, preferred);
    found->snapshot.builtin = builtin;
    found->snapshot.ambiguous = ranking.ambiguous;
    if (builtin != 0 && builtin == ranking.best && (ranking.scored || unlisted_won)) {
        found->chosen_score = ranking.best_score;
    }
    if (configuration && builtin != 0) {
        const Candidate *known = unlisted_won ? &unlisted
                                 : builtin == ranking.best ? &ranking.candidates[ranking.best_index]
                                                           : nullptr;
        found->panel = place_of_panel(builtin, known, found->shape);
    }
    return kCGErrorSuccess;
}

CGError survey_displays(const SkyLightCalls &calls, CGDirectDisplayID preferred, DisplaySurvey *survey) {
    return survey_displays(calls, preferred, kEveryMonitor, SurveyDepth::choice, survey);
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
