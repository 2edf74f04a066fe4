// Commands whose handlers are still to come end here, after the selection.
#include "cli/failure.h"
#include "inspect/assessment.h"
#include "inspect/brightness.h"
#include "switching/hold.h"
#include "switching/off.h"
#include "switching/on.h"
#include "switching/other_display.h"

namespace {
[[noreturn]] void not_built() { fail_with("This command is not available in this build yet."); }
}  // namespace

bool read_builtin_brightness(CGDirectDisplayID, float *) { return false; }
bool set_builtin_brightness(CGDirectDisplayID, float) { return false; }
int print_builtin_brightness(CGDirectDisplayID) { not_built(); }
bool assess_builtin_display(CGDirectDisplayID, bool) { return false; }
int report_builtin_status(CGDirectDisplayID, const DisplaySnapshot &, bool) { not_built(); }
void turn_builtin_on(const SkyLightCalls &, const CommandRequest &, const DisplaySnapshot &) {
    not_built();
}
bool prepare_builtin_off(const CommandRequest &, const DisplaySnapshot &) { not_built(); }
int turn_builtin_off(const SkyLightCalls &, const CommandRequest &, const DisplaySnapshot &) {
    not_built();
}
int run_hold_off(const SkyLightCalls &, const CommandRequest &, const DisplaySnapshot &) {
    not_built();
}
int switch_other_display(const char *, const char *) { not_built(); }
