// What lidgate keeps of its own changes from one run to the next (the record's format
// and rules are in platform/change_record.h): the panel's ID, so that a plain "on"
// finds a panel that left the display list, and the level a dim replaced with 0, so
// that "on" can light the panel as the user had it. Each step reads the record whole,
// changes its one fact and writes it back only when it changed; the commands that
// change the displays call them while they hold the session lock.
#pragma once

#include "platform/change_record.h"

#include <CoreGraphics/CoreGraphics.h>

// Keeps `builtin`, the panel a command found, unless `record` (read this run) names it
// already.
void remember_builtin(const ChangeRecord &record, CGDirectDisplayID builtin);

// Just before a run first turns the backlight to 0: keeps the level the panel has now,
// when it can be read and is above 0 (a panel already at 0 leaves an earlier level
// kept as it is).
void remember_replaced_level(CGDirectDisplayID builtin);

// The level kept for the panel, or 0 when none is.
float replaced_level();

// Once a level has been written back for good: the kept one is no longer needed.
void forget_replaced_level();
