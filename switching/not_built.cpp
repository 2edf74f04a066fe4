// Commands whose handlers are still to come end here, after the selection.
#include "cli/failure.h"
#include "switching/other_display.h"

namespace {
[[noreturn]] void not_built() { fail_with("This command is not available in this build yet."); }
}  // namespace

int switch_other_display(const char *, const char *) { not_built(); }
