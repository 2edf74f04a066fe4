// Commands whose handlers are still to come end here, after the selection.
#include "cli/failure.h"
#include "switching/hold.h"
#include "switching/other_display.h"

namespace {
[[noreturn]] void not_built() { fail_with("This command is not available in this build yet."); }
}  // namespace

int run_hold_off(const SkyLightCalls &, const CommandRequest &, const DisplaySnapshot &) {
    not_built();
}
int switch_other_display(const char *, const char *) { not_built(); }
