#include "observe/remembered.h"

#include "observe/brightness.h"
#include "platform/system.h"

namespace {

// Held from a change's read of the record to its write, so that another process's
// change made meanwhile is read, not written over. It is held for a moment only: a
// change that cannot have it within two seconds is left out.
constexpr const char *kRecordLock = "record";
constexpr int kRecordWaitMilliseconds = 2000;

// One change of the record's facts; a zero leaves a fact as it is.
struct RecordChange {
    CGDirectDisplayID builtin;  // the panel's ID, proven by the run
    float level;                // a level to keep, above 0
    bool forget_level;
    bool count_bring_back;
};

ChangeRecord changed(ChangeRecord record, const RecordChange &change) {
    if (change.builtin != 0) record.builtin = change.builtin;
    if (change.level > 0.0f) record.level = change.level;
    if (change.forget_level) record.level = 0.0f;
    if (change.count_bring_back) record.bring_backs = record.bring_backs == UINT32_MAX ? 1 : record.bring_backs + 1;
    return record;
}

bool same_facts(const ChangeRecord &a, const ChangeRecord &b) {
    return a.builtin == b.builtin && a.level == b.level && a.bring_backs == b.bring_backs;
}

void change_record(const RecordChange &change) {
    int lock = -1;
    if (!take_session_lock(kRecordLock, kRecordWaitMilliseconds, &lock)) return;
    const ChangeRecord record = read_change_record();
    // A record that could not be read may be a good one: it stays as it is.
    if (!record.unreadable) {
        const ChangeRecord wanted = changed(record, change);
        if (!same_facts(record, wanted)) write_change_record(wanted);
    }
    release_session_lock(lock);
}

}  // namespace

void remember_panel_before_change(CGDirectDisplayID builtin, bool keep_level) {
    float level = 0.0f;
    if (!keep_level || !read_builtin_brightness(builtin, &level) || !(level > 0.0f)) level = 0.0f;
    change_record({builtin, level, false, false});
}

float replaced_level() { return read_change_record().level; }

void forget_replaced_level() { change_record({0, 0.0f, true, false}); }

void remember_bring_back(CGDirectDisplayID builtin) { change_record({builtin, 0.0f, false, true}); }

void remember_proven_panel(CGDirectDisplayID builtin) { change_record({builtin, 0.0f, false, false}); }
