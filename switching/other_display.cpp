#include "switching/other_display.h"

#include "base/failure.h"
#include "base/request.h"
#include "observe/listing.h"
#include "observe/snapshot.h"
#include "platform/change_record.h"
#include "platform/lid.h"
#include "platform/skylight.h"
#include "platform/system.h"
#include "switching/change_lock.h"
#include "switching/enable.h"

#include <string_view>

namespace {

constexpr int kSwitchPolls = 30;
constexpr const char *kNoLongerConnected = "That display is no longer connected.";

// This path has its own binding, with one message for every way it can fail.
SkyLightCalls bind_calls_for_other_display() {
    void *skylight = open_library(kSkyLightPath);
    const SkyLightCalls calls = skylight == nullptr ? SkyLightCalls{} : find_skylight_calls(skylight);
    if (!has_both_calls(calls)) fail_with(kMissingDisplayControls);
    return calls;
}

// Another display that shows a desktop: the built-in display and mirrors count.
bool is_other_awake_display(CGDirectDisplayID display) { return is_awake(display) && !is_virtual_display(display); }

// Counts the awake displays listed besides the target, which must be listed. Unlike
// the survey of the built-in display, a full list is no reason to refuse: the target
// is looked for among the entries there are, each entry asked about as it comes.
uint32_t other_awake_displays(const SkyLightCalls &calls, CGDirectDisplayID target) {
    DisplayListing listing;
    exit_on_graphics_error(read_display_listing(calls, &listing), "Listing displays");
    bool found = false;
    uint32_t other_awake = 0;
    for (uint32_t index = 0; index < listing.count; ++index) {
        if (listing.entries[index] == target) {
            found = true;
        } else if (is_other_awake_display(listing.entries[index])) {
            ++other_awake;
        }
    }
    if (!found) fail_with(kNoLongerConnected);
    return other_awake;
}

// Online and active, each answered exactly 1; sleep plays no part.
bool is_online_and_active(CGDirectDisplayID display) {
    return CGDisplayIsOnline(display) == 1 && CGDisplayIsActive(display) == 1;
}

}  // namespace

int switch_other_display(const char *command_word, const char *id_text) {
    const bool enable = std::string_view(command_word) == "enable";
    CGDirectDisplayID target = 0;
    if (!parse_display_id(id_text, &target)) fail_with("Invalid display ID.");
    const SkyLightCalls calls = bind_calls_for_other_display();
    if (CGDisplayIsBuiltin(target) == 1) fail_with("Use off/on for the built-in display.");
    if (!take_display_change_lock()) fail_with(kDisplaysBusy);
    // Behind a closed lid the panel answers as no built-in display, but the record knows
    // it; open with it answering so, it was refused above. A lid that cannot be read is
    // taken for a closed one here: the cost is a person opening the lid.
    if (enable && read_change_record().builtin == target && read_lid().position != LidPosition::open) {
        fail_with(kLidClosed);
    }

    const uint32_t other_awake = other_awake_displays(calls, target);
    if (is_online_and_active(target) == enable) return 0;
    if (!enable && other_awake == 0) fail_with("Keep at least one other display on before turning this one off.");

    // The transaction's error counts only if the change never shows.
    const CGError error = set_display_enabled(calls.configure_display_enabled, target, enable);
    for (int poll = 0; poll < kSwitchPolls; ++poll) {
        if (is_online_and_active(target) == enable) return 0;
        pause_microseconds(kPollIntervalMicroseconds);
    }
    exit_on_graphics_error(error, enable ? "Turning on the display" : "Turning off the display");
    fail_with(enable ? "Could not verify that the display turned on." : "Could not verify that the display turned off.");
}
