#pragma once

#include <CoreGraphics/CoreGraphics.h>

// "enable" or "disable" another display by its ID. Returns 0 on success; every
// failure ends the process.
int switch_other_display(const char *command_word, const char *id_text);
