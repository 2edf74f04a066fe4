#include "observe/display_list.h"

#include "base/failure.h"
#include "observe/display_maker.h"
#include "observe/json_output.h"
#include "observe/listing.h"
#include "observe/snapshot.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cstdint>
#include <cstdio>

namespace {

// What the window server answers about one listed display, read in one pass.
struct DisplayFacts {
    CGDirectDisplayID id;
    bool builtin;
    bool online;
    bool active;
    bool asleep;
    bool main;
    CGDirectDisplayID mirrors;  // 0: mirrors nothing
    CGRect bounds;
    uint32_t vendor;
    uint32_t model;
    uint32_t serial;  // 0: the monitor gives none
};

// The same tests as the status report: exactly 1 for yes, asleep for any non-zero.
DisplayFacts read_display_facts(CGDirectDisplayID display) {
    DisplayFacts facts{};
    facts.id = display;
    facts.builtin = CGDisplayIsBuiltin(display) == 1;
    facts.online = CGDisplayIsOnline(display) == 1;
    facts.active = CGDisplayIsActive(display) == 1;
    facts.asleep = CGDisplayIsAsleep(display) != 0;
    facts.main = CGDisplayIsMain(display) != 0;
    facts.mirrors = CGDisplayMirrorsDisplay(display);
    facts.bounds = CGDisplayBounds(display);
    facts.vendor = CGDisplayVendorNumber(display);
    facts.model = CGDisplayModelNumber(display);
    facts.serial = CGDisplaySerialNumber(display);
    return facts;
}

void print_display_line(const DisplayFacts &facts) {
    const bool is_virtual = has_virtual_numbers(facts.vendor, facts.model);
    std::printf("%u: %s%s, %s, %s, %s", facts.id, facts.builtin ? "built-in" : "external",
                is_virtual ? " (virtual)" : "", facts.online ? "online" : "offline",
                facts.active ? "active" : "inactive", facts.asleep ? "asleep" : "awake");
    if (facts.main) std::printf(", main");
    if (facts.mirrors != 0) std::printf(", mirrors %u", facts.mirrors);
    // A virtual display's numbers name no monitor: its mark says what it is.
    if (!is_virtual) std::printf(", %s", monitor_name(facts.vendor, facts.model, facts.serial).text);
    std::printf(", %.0fx%.0f at (%.0f, %.0f)\n", facts.bounds.size.width, facts.bounds.size.height,
                facts.bounds.origin.x, facts.bounds.origin.y);
}

void print_display_json(const DisplayFacts &facts) {
    std::printf("{\"id\":%u,\"builtin\":%s,\"virtual\":%s,\"online\":%s,\"active\":%s,\"asleep\":%s,"
                "\"main\":%s,\"mirrors\":%u,\"bounds\":",
                facts.id, json_bool(facts.builtin), json_bool(has_virtual_numbers(facts.vendor, facts.model)),
                json_bool(facts.online), json_bool(facts.active), json_bool(facts.asleep), json_bool(facts.main),
                facts.mirrors);
    print_json_bounds(facts.bounds);
    std::printf(",\"vendor\":%u,\"model\":%u,\"maker\":\"%s\",\"serial\":%u}", facts.vendor, facts.model,
                display_maker(facts.vendor).text, facts.serial);
}

}  // namespace

int list_displays(const SkyLightCalls &calls, bool json) {
    DisplayListing listing;
    exit_on_graphics_error(read_display_listing(calls, &listing), "Listing displays");
    // Nothing is chosen from this list, so one that may have been cut short is shown
    // as far as it goes.

    if (json) std::printf("[");
    bool first = true;
    for (uint32_t index = 0; index < listing.count; ++index) {
        if (repeats_earlier_entry(listing, index)) continue;
        const DisplayFacts facts = read_display_facts(listing.entries[index]);
        if (json) {
            if (!first) std::printf(",");
            print_display_json(facts);
        } else {
            print_display_line(facts);
        }
        first = false;
    }
    if (json) std::printf("]\n");
    return 0;
}
