// What lidgate keeps of its own changes from one run to the next (the record's format
// and rules are in platform/change_record.h): the panel's ID, so that a plain "on"
// finds a panel that left the display list, and the level a dim replaced with 0, so
// that "on" can light the panel as the user had it. Only what a run proved goes in: the
// panel the off family found in the desktop before its first change, or the panel
// "on" saw lit in three polls. Each change reads the record whole, changes its facts
// and writes it back only when they changed, all under the record's own lock; a record
// that could not be read is left as it is. It lives beside what only looks, below the
// commands that change the displays and the watch, which both keep what they proved.
#pragma once

#include "platform/change_record.h"

#include <CoreGraphics/CoreGraphics.h>

// Just before "dim", "off" or "--hold-off" first changes anything: keeps `builtin`, the
// panel it found in the desktop, and with `keep_level` the level the panel has now,
// when it can be read and is above 0 (a panel already at 0 leaves an earlier level
// kept as it is).
void remember_panel_before_change(CGDirectDisplayID builtin, bool keep_level);

// The level kept for the panel, or 0 when none is.
float replaced_level();

// Once a level has been written back for good: the kept one is no longer needed.
void forget_replaced_level();

// "on" or "--recover" saw `builtin` lit in three polls (brought back, or found in the
// desktop and lit): its ID is kept, and the bring-back counted, so that the watch can
// tell a person's bring-back from its own.
void remember_bring_back(CGDirectDisplayID builtin);

// A look found `builtin` in the desktop and lit (the watch's assessment): its ID is kept.
void remember_proven_panel(CGDirectDisplayID builtin);
