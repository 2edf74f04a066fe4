/*
 * Each change is made to a copy of the whole record, so saving the panel's ID keeps the level and
 * saving the level keeps the ID.
 */
#include "switching/remembered.h"

#include "observe/brightness.h"

void remember_builtin(const ChangeRecord &record, CGDirectDisplayID builtin) {
    if (builtin == 0 || record.builtin == builtin) return;
    ChangeRecord changed = record;
    changed.builtin = builtin;
    write_change_record(changed);
}

void remember_replaced_level(CGDirectDisplayID builtin) {
    float level = 0.0f;
    // The negated comparison also turns away a NaN level, which `level <= 0.0f` would let through
    // to the record.
    if (!read_builtin_brightness(builtin, &level) || !(level > 0.0f)) return;
    ChangeRecord record = read_change_record();
    if (record.level == level) return;
    record.level = level;
    write_change_record(record);
}

float replaced_level() { return read_change_record().level; }

void forget_replaced_level() {
    ChangeRecord record = read_change_record();
    if (!(record.level > 0.0f)) return;
    record.level = 0.0f;
    write_change_record(record);
}
