#include "cli/entry.h"

#include "cli/command_line.h"
#include "cli/doctor.h"
#include "base/failure.h"
#include "cli/skylight_binding.h"
#include "observe/assessment.h"
#include "observe/brightness.h"
#include "observe/display_list.h"
#include "observe/snapshot.h"
#include "platform/change_record.h"
#include "platform/lid.h"
#include "platform/skylight.h"
#include "platform/system.h"
#include "switching/change_lock.h"
#include "switching/hold.h"
#include "switching/off.h"
#include "switching/on.h"
#include "switching/other_display.h"
#include "switching/toggle.h"
#include "watch/events.h"
#include "watch/watch.h"

#include <string_view>

namespace {

// A panel that was just enabled or uncovered can take a moment to enter the display
// list, so "on" looks again before it gives up.
constexpr int kFirstSnapshotRetries = 5;

// "toggle" runs "on" for a panel it cannot find, so it looks for one as "on" does. A
// panel that shows its desktop is found at the first look, so "off" never waits.
bool retries_first_snapshot(const CommandRequest &request) {
    return request.is_on || request.command == "toggle";
}

bool is_other_display_form(int argc, const char *const argv[]) {
    if (argc != 3) return false;
    const std::string_view word = argv[1];
    return word == "enable" || word == "disable";
}

// The commands that look for the panel where an earlier run left it: a plain "on" (and
// a "toggle", which may run it), and the reports, which say where it went.
bool uses_record(const CommandRequest &request) {
    return retries_first_snapshot(request) || request.command == "status" || request.command == "verify" ||
           request.command == "brightness";
}

// The display the first survey prefers: the ID a parent gave with "--recover", or the
// panel an earlier run proved, which may have left the display list since. The survey
// itself refuses an ID that is not a built-in, real display.
CGDirectDisplayID preferred_builtin(const CommandRequest &request, const ChangeRecord &record) {
    if (request.recover_id != 0) return request.recover_id;
    return record.builtin;
}

DisplaySnapshot take_first_snapshot(const SkyLightCalls &calls, const CommandRequest &request,
                                    CGDirectDisplayID preferred) {
    DisplaySnapshot snapshot = snapshot_displays(calls, preferred);
    for (int retry = 0; retries_first_snapshot(request) && snapshot.builtin == 0 && retry < kFirstSnapshotRetries;
         ++retry) {
        pause_microseconds(kPollIntervalMicroseconds);
        snapshot = snapshot_displays(calls, preferred);
    }
    return snapshot;
}

void require_one_builtin_display(const DisplaySnapshot &snapshot) {
    if (snapshot.ambiguous) fail_with("More than one built-in display was reported.");
    if (snapshot.builtin == 0) {
        fail_with(
            "No built-in display was found. Open the MacBook lid and run this in a local "
            "desktop session.");
    }
}

// The commands that bring the panel back. Behind a closed lid the panel answers as no
// built-in display, and bringing it back there would put a desktop where no one can
// see it: the lid is read first, and a closed one ends the run with its own line.
bool brings_panel_back(const CommandRequest &request) { return request.is_on || request.command == "toggle"; }

void refuse_behind_closed_lid(const CommandRequest &request) {
    if (brings_panel_back(request) && lid_is_closed(read_lid())) fail_with(kLidClosed);
}

// The commands that change the configuration, as against those that only look.
bool changes_displays(const CommandRequest &request) {
    return request.is_off_family || request.is_on || request.command == "toggle";
}

int run_command(const SkyLightCalls &calls, const CommandRequest &request,
                const DisplaySnapshot &snapshot) {
    if (request.command == "brightness") return print_builtin_brightness(snapshot.builtin);
    if (request.command == "status" || request.command == "verify") {
        return report_builtin_status(snapshot.builtin, snapshot, request.command == "verify", request.json);
    }
    if (request.command == "toggle") return toggle_builtin(calls, snapshot);
    if (request.is_on) turn_builtin_on(calls, request, snapshot);
    if (request.is_hold) return run_hold_off(calls, request, snapshot);
    return turn_builtin_off(calls, request, snapshot);
}

}  // namespace

int run_lidgate(int argc, const char *const argv[]) {
    // "enable"/"disable" <id> switch another display and never touch the panel.
    if (is_other_display_form(argc, argv)) return status_after_output(switch_other_display(argv[1], argv[2]));

    // Everything else: the whole command line first, then the platform.
    const CommandRequest request = parse_command_line(argc, argv);
    // From its start, a hold that is stopped by a signal gives the panel its level back.
    if (request.is_hold) begin_hold(request);
    // The doctor reports what is missing instead of ending the run on it.
    if (request.command == "doctor") return status_after_output(run_doctor(request.json));
    // The watch binds the private calls itself: as the login agent it waits for them.
    if (request.command == "watch") return run_watch(request.service, request.watch);
    const SkyLightCalls calls = bind_skylight_calls();
    // The list is about every display, so it needs no built-in one.
    if (request.command == "list") return status_after_output(list_displays(calls, request.json));
    // Following changes nothing, so it waits for no lock; a reader that went away ends it.
    if (request.command == "events") return follow_events(calls, request.json);
    // One change at a time: what the survey below finds is not changing under it.
    if (changes_displays(request) && !take_display_change_lock()) {
        // A termination signal cuts the wait short; the hold answers it before anything else.
        end_hold_if_signalled();
        fail_with(kDisplaysBusy);
    }
    refuse_behind_closed_lid(request);
    // A hold keeps the panel dark on its parent's behalf: bringing it back under the
    // hold would only have the two fight over its level.
    if (retries_first_snapshot(request) && !hold_lets_panel_be()) fail_with(kHeldDark);
    // What an earlier change proved; it is written only by the commands that prove it.
    const ChangeRecord record = uses_record(request) ? read_change_record() : ChangeRecord{};
    const DisplaySnapshot snapshot = take_first_snapshot(calls, request, preferred_builtin(request, record));
    require_one_builtin_display(snapshot);
    const int status = run_command(calls, request, snapshot);
    // The hold's markers may go to a parent that has gone, and it ends all the same.
    return request.is_hold ? status : status_after_output(status);
}
