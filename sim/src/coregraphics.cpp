// The CoreGraphics calls of the simulated platform: display queries and modes,
// configuration transactions, geometry helpers and the window list.
#include <CoreGraphics/CoreGraphics.h>

#include "calls.h"
#include "fatal.h"
#include "objects.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

using sim::Call;
using sim::CallName;
using sim::json;
using sim::Object;
using sim::ObjectKind;
using sim::Session;

// A configuration transaction: the steps configured in it, applied when it is
// completed. The tool sees only a pointer to it.
struct _CGDisplayConfigRef {
    // Enable and disable come from configure_display_enabled, mirror and mode from the two
    // CGConfigure calls. Only CGCompleteDisplayConfiguration reads the steps, in the order they
    // were added.
    enum class Step { enable, disable, mirror, mode };
    struct Change {
        Step step;
        CGDirectDisplayID display;
        // The display to be mirrored, for a mirror step, where 0 names none. The other steps store
        // 0 here and ignore it.
        CGDirectDisplayID other;
    };
    // Set on completion and on cancelling alike. The transaction stays in the map afterwards, so a
    // second use is recognised as a use after the end.
    bool ended = false;
    std::vector<Change> changes;
};

namespace {

using Transaction = _CGDisplayConfigRef;

// Owns the begun transactions, keyed by the address the tool holds. Entries are not erased, so an
// ended transaction's address cannot be handed out again for a new one and mistaken for it.
std::unordered_map<const Transaction *, std::unique_ptr<Transaction>> &transactions() {
    // Never destroyed: the process's exit path still ends transactions after static
    // destructors may have run.
    static auto *begun = new std::unordered_map<const Transaction *, std::unique_ptr<Transaction>>;
    return *begun;
}

// Turns the tool's pointer into a transaction that may still be changed. The pointer is only
// looked up as a key and not dereferenced, so a stray value is reported instead of read. The lines
// after each check rely on misuse not returning.
Transaction *open_transaction(CGDisplayConfigRef config, const Call &call) {
    const std::string name(call.name());
    if (config == nullptr) sim::misuse(name + " was given a null transaction");
    const auto found = transactions().find(config);
    if (found == transactions().end()) {
        sim::misuse(name + " was given a transaction that was never begun");
    }
    if (found->second->ended) {
        sim::misuse(name + " was given a transaction that was already completed or cancelled");
    }
    return found->second.get();
}

// Has to run once for each transaction begun, or the count of open ones drifts. open_transaction
// guarantees this by refusing one whose ended flag is already set.
void end_transaction(Transaction *transaction) {
    transaction->ended = true;
    --Session::get().open_transactions;
}

// Null for an id the world does not hold, which each caller has to handle. Look the display up
// again after an edit of the world instead of keeping the pointer.
const json *display_of(CGDirectDisplayID id) { return sim::find_display(Session::get().world, id); }

// A panel behind a closed lid says it is no built-in display (as a Mac's may), so
// that nothing takes it for one the person can see.
int64_t answer_of(const json &display, const char *key) {
    // The key is a plain character pointer, so it is wrapped in a string_view to compare the text
    // and not the addresses.
    if (std::string_view(key) == "builtin" && sim::lid_closed(Session::get().world)) return 0;
    return sim::raw_answer(display, key);
}

// The accounting counts it, and the world keeps when and by whom, for lidgate-sim show.
void note_enable_behind_lid(Session &session, CGDirectDisplayID display) {
    // Counted when the transaction completes, not when the step is configured, because the lid may
    // have moved in between.
    ++session.enabled_behind_lid;
    const int64_t at = sim::clock_of(session.world);
    session.change([&](json &world) {
        world["enabled_behind_lid"].push_back({{"at_us", at}, {"display", display}, {"pid", getpid()}});
    });
}

// Shared body of the yes-or-no display calls. An unknown display answers 0, and a fault's answer
// then replaces whatever the world said. The trace writes the converted result, so it shows what
// the caller received.
boolean_t display_query(CallName name, const char *key, CGDirectDisplayID display) {
    const Call call(name);
    const json *found = display_of(display);
    int64_t answer = found == nullptr ? 0 : answer_of(*found, key);
    if (call.fails()) answer = call.failure();
    const boolean_t result = static_cast<boolean_t>(answer);
    call.trace({display}, std::to_string(result));
    return result;
}

// As display_query, but the value is read straight from the display's entry, without the
// closed-lid rule. An entry found here must hold the key, since a const json lookup has no
// fallback for a missing one.
uint32_t display_number(CallName name, const char *key, CGDirectDisplayID display) {
    const Call call(name);
    const json *found = display_of(display);
    int64_t answer = found == nullptr ? 0 : (*found)[key].get<int64_t>();
    if (call.fails()) answer = call.failure();
    // The conversion wraps modulo 2^32: a fault answering -1 is returned and traced as 4294967295.
    const uint32_t result = static_cast<uint32_t>(answer);
    call.trace({display}, std::to_string(result));
    return result;
}

// Expects four numbers in the order x, y, width, height. It does not check them, so both a
// display's bounds and a rectangle fault's result must have that shape.
CGRect rect_from(const json &bounds) {
    return CGRect{{bounds[0].get<double>(), bounds[1].get<double>()},
                  {bounds[2].get<double>(), bounds[3].get<double>()}};
}

std::string rect_text(const CGRect &rect) {
    char text[128];
    // %g keeps six significant digits: 1440.5 is written in full, while 1234567 becomes
    // 1.23457e+06. Rectangles that differ only beyond that look the same in the trace.
    std::snprintf(text, sizeof text, "[%g, %g, %g, %g]", rect.origin.x, rect.origin.y,
                  rect.size.width, rect.size.height);
    return text;
}

// Gives the same area with sizes that are not negative, by moving the origin to the opposite edge:
// x 300 with width -100 becomes x 200 with width 100.
CGRect standardized(CGRect rect) {
    if (rect.size.width < 0) {
        rect.origin.x += rect.size.width;
        rect.size.width = -rect.size.width;
    }
    if (rect.size.height < 0) {
        rect.origin.y += rect.size.height;
        rect.size.height = -rect.size.height;
    }
    return rect;
}

// CoreGraphics marks its null rectangle with an infinite origin, so the size plays no part in the
// test.
bool is_null_rect(const CGRect &rect) { return std::isinf(rect.origin.x) || std::isinf(rect.origin.y); }

// Observed values; only the desktop level comes from the world.
CGWindowLevel level_for_key(CGWindowLevelKey key) {
    // Works out to -2147483643, five above the base level. The desktop icon level below is derived
    // from it: 40 more gives -2147483603.
    constexpr CGWindowLevel minimum = INT32_MIN + 5;
    switch (key) {
        case kCGBaseWindowLevelKey: return INT32_MIN;
        case kCGMinimumWindowLevelKey: return minimum;
        case kCGDesktopWindowLevelKey:
            return static_cast<CGWindowLevel>(Session::get().world["desktop_window_level"].get<int64_t>());
        case kCGDesktopIconWindowLevelKey: return minimum + 40;
        case kCGBackstopMenuLevelKey: return -20;
        case kCGNormalWindowLevelKey: return 0;
        case kCGFloatingWindowLevelKey: return 3;
        case kCGTornOffMenuWindowLevelKey: return 3;
        case kCGModalPanelWindowLevelKey: return 8;
        case kCGUtilityWindowLevelKey: return 19;
        case kCGDockWindowLevelKey: return 20;
        case kCGMainMenuWindowLevelKey: return 24;
        case kCGStatusWindowLevelKey: return 25;
        case kCGPopUpMenuWindowLevelKey: return 101;
        case kCGOverlayWindowLevelKey: return 102;
        case kCGHelpWindowLevelKey: return 200;
        case kCGDraggingWindowLevelKey: return 500;
        case kCGScreenSaverWindowLevelKey: return 1000;
        case kCGAssistiveTechHighWindowLevelKey: return 1500;
        case kCGCursorWindowLevelKey: return INT32_MAX - 1;
        case kCGMaximumWindowLevelKey: return INT32_MAX - 1;
        // This is the number of keys and not a key, so it leaves the switch and gets 0, as does a
        // value outside the enumeration.
        case kCGNumberOfWindowLevelKeys: break;
    }
    return 0;
}

// Builds one entry of the window list. A key the world's window lacks is left out of the
// dictionary instead of being given a made-up value, so a world can describe windows with missing
// facts.
Object *window_dictionary(const json &window, const Call &call) {
    static const std::pair<const char *, const CFStringRef *> keys[] = {
        {"number", &kCGWindowNumber},
        {"owner", &kCGWindowOwnerName},
        {"layer", &kCGWindowLayer},
        {"bounds", &kCGWindowBounds},
        {"onscreen", &kCGWindowIsOnscreen},
    };
    Object *dictionary = sim::new_object(ObjectKind::dictionary);
    for (const auto &[name, key] : keys) {
        if (!window.contains(name)) continue;
        const json &value = window[name];
        Object *item = nullptr;
        // Only an array of exactly four numbers becomes a rectangle dictionary. Other bounds are
        // converted as they stand, so a world can hand the tool malformed ones.
        const bool rectangle = std::string_view(name) == "bounds" && value.is_array() &&
                               value.size() == 4 && value[0].is_number() && value[1].is_number() &&
                               value[2].is_number() && value[3].is_number();
        if (rectangle) {
            item = sim::new_object(ObjectKind::dictionary);
            // These are the names CGRectMakeWithDictionaryRepresentation looks up, so the two
            // lists must agree. Bounds of [0, 25, 800, 600] become X 0, Y 25, Width 800 and Height
            // 600.
            const char *edges[] = {"X", "Y", "Width", "Height"};
            for (size_t index = 0; index < 4; ++index) {
                sim::add_entry(item, sim::string_object(edges[index]), sim::object_from_json(value[index]));
            }
        } else {
            item = sim::object_from_json(value);
        }
        // A value that yields no object is treated like a missing key.
        if (item != nullptr) {
            sim::add_entry(dictionary, sim::checked_object(*key, call.name()), item);
        }
    }
    return dictionary;
}

bool asks_for_window(const json &window, CGWindowID number) {
    // The key is tested first because a const json lookup must not be made for a key that is
    // absent. A number written as 7.0 is not an integer to the json library and matches no window.
    return window.contains("number") && window["number"].is_number_integer() &&
           window["number"].get<int64_t>() == static_cast<int64_t>(number);
}

// Reads a number of either kind as a double, so an integer 25 gives 25.0. When the key is missing
// or holds something else it returns false and leaves the value untouched.
bool dictionary_number(const Object *dictionary, const char *key, double *value) {
    const Object *number = sim::dictionary_value(dictionary, key);
    if (number == nullptr || number->kind != ObjectKind::number) return false;
    *value = number->is_real ? number->real : static_cast<double>(number->integer);
    return true;
}

// The rooms of the window list's keys (see sim::ConstantRoom).
__CFString window_number_room;
// Like its neighbours, it only provides the storage whose address the matching constant below
// holds.
__CFString window_layer_room;
__CFString window_bounds_room;
__CFString window_owner_name_room;
__CFString window_is_onscreen_room;

}  // namespace

extern "C" {

// With constinit the pointer is fixed before any dynamic initialisation runs, so code in a static
// constructor already sees the final key.
constinit const CFStringRef kCGWindowNumber = &window_number_room;
constinit const CFStringRef kCGWindowLayer = &window_layer_room;
constinit const CFStringRef kCGWindowBounds = &window_bounds_room;
constinit const CFStringRef kCGWindowOwnerName = &window_owner_name_room;
constinit const CFStringRef kCGWindowIsOnscreen = &window_is_onscreen_room;

boolean_t CGDisplayIsBuiltin(CGDirectDisplayID display) {
    return display_query("CGDisplayIsBuiltin", "builtin", display);
}
boolean_t CGDisplayIsOnline(CGDirectDisplayID display) {
    return display_query("CGDisplayIsOnline", "online", display);
}
boolean_t CGDisplayIsActive(CGDirectDisplayID display) {
    return display_query("CGDisplayIsActive", "active", display);
}
boolean_t CGDisplayIsAsleep(CGDirectDisplayID display) {
    return display_query("CGDisplayIsAsleep", "asleep", display);
}
boolean_t CGDisplayIsMain(CGDirectDisplayID display) { return display_query("CGDisplayIsMain", "main", display); }
boolean_t CGDisplayIsInMirrorSet(CGDirectDisplayID display) {
    return display_query("CGDisplayIsInMirrorSet", "in_mirror_set", display);
}
CGDirectDisplayID CGDisplayMirrorsDisplay(CGDirectDisplayID display) {
    return display_number("CGDisplayMirrorsDisplay", "mirrors", display);
}
uint32_t CGDisplayVendorNumber(CGDirectDisplayID display) {
    return display_number("CGDisplayVendorNumber", "vendor", display);
}
uint32_t CGDisplayModelNumber(CGDirectDisplayID display) {
    return display_number("CGDisplayModelNumber", "model", display);
}
uint32_t CGDisplaySerialNumber(CGDirectDisplayID display) {
    return display_number("CGDisplaySerialNumber", "serial", display);
}

// An unknown display has the empty rectangle at the origin. A fault's rectangle is read by the
// same function as the world's, so both follow the same layout.
CGRect CGDisplayBounds(CGDirectDisplayID display) {
    const Call call("CGDisplayBounds");
    const json *found = display_of(display);
    CGRect bounds = found == nullptr ? CGRect{{0, 0}, {0, 0}} : rect_from((*found)["bounds"]);
    if (call.fails()) bounds = rect_from(call.failure_result());
    call.trace({display}, rect_text(bounds));
    return bounds;
}

CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display) {
    const Call call("CGDisplayCopyDisplayMode");
    const json *found = display_of(display);
    Object *mode = nullptr;
    // The fault is asked first, so it counts as fired even when the display is unknown or has no
    // mode. Each of these three cases returns null.
    if (!call.fails() && found != nullptr && (*found)["mode"].get<bool>()) {
        mode = sim::new_object(ObjectKind::mode);
        // The mode remembers only which display it came from; that number stands for it in later
        // trace lines.
        mode->mode_display = display;
    }
    call.trace({display}, sim::object_text(mode));
    return mode == nullptr ? nullptr : sim::hand_to_tool<CGDisplayModeRef>(mode);
}

void CGDisplayModeRelease(CGDisplayModeRef mode) {
    const Call call("CGDisplayModeRelease");
    // A null mode is accepted and still traced, with no argument, so the trace shows that the call
    // was made.
    if (mode == nullptr) {
        call.trace({}, "ok");
        return;
    }
    Object *object = sim::checked_object(mode, call.name(), ObjectKind::mode);
    // The trace reads the object's display number, so it has to come before the release, which may
    // end the object.
    call.trace({object->mode_display}, "ok");
    sim::release_by_tool(object, call.name());
}

CGError CGBeginDisplayConfiguration(CGDisplayConfigRef *config) {
    const Call call("CGBeginDisplayConfiguration");
    if (config == nullptr) sim::misuse(std::string(call.name()) + " was given no place for the transaction");
    CGError error = kCGErrorSuccess;
    // On a fault nothing is begun: the caller's pointer is left as it was and the open count does
    // not rise, so there is nothing to cancel.
    if (call.fails()) {
        error = static_cast<CGError>(call.failure());
    } else {
        auto transaction = std::make_unique<Transaction>();
        *config = transaction.get();
        // std::move is only a cast, so get() still gives the address when the key is worked out;
        // ownership passes in the assignment itself, after both sides are evaluated. The address
        // stored in the caller's pointer stays valid because the object does not move.
        transactions()[transaction.get()] = std::move(transaction);
        ++call.session().open_transactions;
    }
    call.trace({}, std::to_string(error));
    return error;
}

CGError CGConfigureDisplayMirrorOfDisplay(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          CGDirectDisplayID master) {
    const Call call("CGConfigureDisplayMirrorOfDisplay");
    // Looked up before the fault is asked, so misuse of a transaction is reported even in a call
    // set to fail.
    Transaction *transaction = open_transaction(config, call);
    CGError error = kCGErrorSuccess;
    // A fault wins over the argument checks. Otherwise both displays must exist, except that a
    // master of 0, which asks for no mirroring, needs none. A refused step is not recorded, and
    // the transaction stays open.
    if (call.fails()) {
        error = static_cast<CGError>(call.failure());
    } else if (display_of(display) == nullptr || (master != 0 && display_of(master) == nullptr)) {
        error = kCGErrorIllegalArgument;
    } else {
        transaction->changes.push_back({Transaction::Step::mirror, display, master});
    }
    call.trace({display, master}, std::to_string(error));
    return error;
}

CGError CGConfigureDisplayWithDisplayMode(CGDisplayConfigRef config, CGDirectDisplayID display,
                                          CGDisplayModeRef mode, CFDictionaryRef options) {
    const Call call("CGConfigureDisplayWithDisplayMode");
    Transaction *transaction = open_transaction(config, call);
    // The mode and the options are checked as objects before the fault is asked. The options are
    // then not used further.
    const Object *chosen = mode == nullptr ? nullptr : sim::checked_object(mode, call.name(), ObjectKind::mode);
    if (options != nullptr) sim::checked_object(options, call.name(), ObjectKind::dictionary);
    CGError error = kCGErrorSuccess;
    if (call.fails()) {
        error = static_cast<CGError>(call.failure());
    } else if (chosen == nullptr || display_of(display) == nullptr) {
        error = kCGErrorIllegalArgument;
    } else {
        // Only the display is kept, not the mode: completing the step reapplies the display's mode
        // in the world.
        transaction->changes.push_back({Transaction::Step::mode, display, 0});
    }
    // Traces the display the mode was copied from, which need not be the one configured: a mode
    // copied from display 1 and given to display 2 is traced with the arguments 2 and 1.
    const uint32_t mode_number = chosen == nullptr ? 0 : chosen->mode_display;
    call.trace({display, mode_number}, std::to_string(error));
    return error;
}

CGError CGCompleteDisplayConfiguration(CGDisplayConfigRef config, CGConfigureOption option) {
    const Call call("CGCompleteDisplayConfiguration");
    Session &session = call.session();
    Transaction *transaction = open_transaction(config, call);
    // Ended before the outcome is known, so a failed completion also uses the transaction up, and
    // cancelling it afterwards is misuse.
    end_transaction(transaction);
    const CGError error = call.fails() ? static_cast<CGError>(call.failure()) : kCGErrorSuccess;
    call.trace({option}, std::to_string(error));
    // The test is on the error and not on the fault: a fault whose result is 0 reports success,
    // and the steps are then applied. On any other result none of them is.
    if (error != kCGErrorSuccess) return error;
    // Enabling and disabling are scheduled with the world's delays, so a success here does not
    // mean the display has changed yet. Modes and mirrors are edited into the world during this
    // call.
    for (const Transaction::Change &change : transaction->changes) {
        switch (change.step) {
            case Transaction::Step::enable:
                // Noted before the change is scheduled, while the lid is as it was when the tool
                // asked.
                if (sim::enables_behind_lid(session.world, change.display)) note_enable_behind_lid(session, change.display);
                session.schedule(sim::Change::enable, change.display, sim::delay_of(session.world, "enable"));
                break;
            case Transaction::Step::disable:
                session.schedule(sim::Change::disable, change.display, sim::delay_of(session.world, "disable"));
                break;
            case Transaction::Step::mode:
                session.change([&](json &world) { sim::show_mode_reapplied(world, change.display); });
                break;
            case Transaction::Step::mirror: {
                // Completed for the application, the mirror lasts as long as this process.
                const int owner = option == kCGConfigureForAppOnly ? getpid() : 0;
                // Filled in by the edit below, which captures it by reference; whether the mirror
                // was shown is known only once that edit has run.
                bool shown = false;
                session.change([&](json &world) {
                    shown = sim::show_mirror(world, change.display, change.other, owner);
                });
                // The desktop is cleared later only for a mirror that was really shown and belongs
                // to this process. With another option the owner is 0 and nothing is scheduled.
                if (shown && owner != 0) {
                    session.schedule(sim::Change::desktop_clear, change.display,
                                     sim::delay_of(session.world, "desktop_clear"));
                }
                break;
            }
        }
    }
    return error;
}

CGError CGCancelDisplayConfiguration(CGDisplayConfigRef config) {
    const Call call("CGCancelDisplayConfiguration");
    Transaction *transaction = open_transaction(config, call);
    // Ended whatever the result, as in completion. The recorded steps are dropped simply because
    // nothing reads them again.
    end_transaction(transaction);
    const CGError error = call.fails() ? static_cast<CGError>(call.failure()) : kCGErrorSuccess;
    call.trace({}, std::to_string(error));
    return error;
}

bool CGRectIsEmpty(CGRect rect) {
    const Call call("CGRectIsEmpty");
    // A negative size is not empty: a width of -5 with a height of 10 still covers an area. One
    // zero side is enough to make the rectangle empty.
    int64_t empty = rect.size.width == 0 || rect.size.height == 0 || is_null_rect(rect) ? 1 : 0;
    if (call.fails()) empty = call.failure();
    call.trace({}, std::to_string(empty != 0));
    return empty != 0;
}

bool CGRectEqualToRect(CGRect rect1, CGRect rect2) {
    const Call call("CGRectEqualToRect");
    // Both are standardized first, so an area described from opposite corners compares equal: x 10
    // with width -10 is the same as x 0 with width 10. The comparison is exact, with no tolerance.
    const CGRect a = standardized(rect1);
    const CGRect b = standardized(rect2);
    int64_t equal = a.origin.x == b.origin.x && a.origin.y == b.origin.y &&
                            a.size.width == b.size.width && a.size.height == b.size.height
                        ? 1
                        : 0;
    if (call.fails()) equal = call.failure();
    call.trace({}, std::to_string(equal != 0));
    return equal != 0;
}

bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect *rect) {
    const Call call("CGRectMakeWithDictionaryRepresentation");
    if (rect == nullptr) sim::misuse(std::string(call.name()) + " was given no place for the rectangle");
    const Object *dictionary =
        dict == nullptr ? nullptr : sim::checked_object(dict, call.name(), ObjectKind::dictionary);
    int64_t made = 0;
    // A fault replaces only the returned truth value. The caller's rectangle is not written on
    // this path, even if the answer is true.
    if (call.fails()) {
        made = call.failure();
    } else if (dictionary != nullptr) {
        // Filled in completely before it is copied out, so a dictionary that lacks one edge leaves
        // the caller's rectangle unchanged.
        CGRect read{};
        if (dictionary_number(dictionary, "X", &read.origin.x) &&
            dictionary_number(dictionary, "Y", &read.origin.y) &&
            dictionary_number(dictionary, "Width", &read.size.width) &&
            dictionary_number(dictionary, "Height", &read.size.height)) {
            *rect = read;
            made = 1;
        }
    }
    call.trace({}, std::to_string(made != 0));
    return made != 0;
}

CGWindowLevel CGWindowLevelForKey(CGWindowLevelKey key) {
    const Call call("CGWindowLevelForKey");
    int64_t level = level_for_key(key);
    // Levels are held as 64-bit until here so that a fault's integer fits. The usual failure in
    // the table is the lowest 32-bit level, which survives the conversion unchanged.
    if (call.fails()) level = call.failure();
    const CGWindowLevel result = static_cast<CGWindowLevel>(level);
    call.trace({static_cast<int32_t>(key)}, std::to_string(result));
    return result;
}

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow) {
    const Call call("CGWindowListCopyWindowInfo");
    Object *list = nullptr;
    // Only a fault gives null. When no window matches, the tool gets an empty array, which it must
    // release like any other.
    if (!call.fails()) {
        list = sim::new_object(ObjectKind::array);
        for (const json &window : call.session().world["windows"]) {
            bool wanted = true;
            // A request for one window takes precedence over the on-screen filter, so that window
            // is found even when it is off screen. With neither bit set, every window is listed.
            if (option & kCGWindowListOptionIncludingWindow) {
                wanted = asks_for_window(window, relativeToWindow);
            } else if (option & kCGWindowListOptionOnScreenOnly) {
                // A missing key compares as json null and so is not wanted. Only a literal true
                // counts, because the json library does not treat the number 1 as equal to it.
                wanted = window.value("onscreen", json()) == true;
            }
            if (wanted) sim::add_item(list, window_dictionary(window, call));
            // Stops at the first match, so a number that appears twice in the world still gives
            // one entry.
            if (wanted && (option & kCGWindowListOptionIncludingWindow)) break;
        }
    }
    call.trace({option, relativeToWindow}, sim::object_text(list));
    return list == nullptr ? nullptr : sim::hand_to_tool<CFArrayRef>(list);
}

}  // extern "C"

namespace sim {

// SkyLight's enable switch records its step in the transaction it is given.
CGError configure_display_enabled(CGDisplayConfigRef config, CGDirectDisplayID display, bool enabled) {
    // Named after the SkyLight function it answers for, so faults and trace lines use that name
    // and not the name of this C++ function.
    const Call call("SLSConfigureDisplayEnabled");
    Transaction *transaction = open_transaction(config, call);
    CGError error = kCGErrorSuccess;
    // As with the mirror and mode steps, success means only that the step was recorded. The
    // display changes after completion, and a cancelled transaction leaves it alone.
    if (call.fails()) {
        error = static_cast<CGError>(call.failure());
    } else if (display_of(display) == nullptr) {
        error = kCGErrorIllegalArgument;
    } else {
        transaction->changes.push_back(
            {enabled ? Transaction::Step::enable : Transaction::Step::disable, display, 0});
    }
    call.trace({display, enabled ? 1 : 0}, std::to_string(error));
    return error;
}

}  // namespace sim
