// The record of what lidgate changed: the few facts that only this tool knew once it
// had changed something, kept in one small file per user so that they outlive the
// process, a logout and a restart. A panel that a disable took out of the display
// list can only be found again by its ID, and a backlight level that a dim replaced
// with 0 is gone unless someone kept it.
//
// Where it lives: on a Mac, "state" in the user's own
// "<home>/Library/Application Support/lidgate/" folder, the home taken from the user
// database for the real user ID (never from the environment, which a caller could
// point anywhere); in the simulator, the world file's path with ".state" appended.
//
// Its format, a few plain lines a person can read:
//
//     builtin 1
//     level 0.75
//
// "builtin <id>": the built-in display's ID, in decimal, 1 to 4294967295;
// "level <value>": the backlight level lidgate replaced with 0, printed with %.9g,
// above 0 and at most 1. Each at most once, in any order, each line ending with a
// newline, 256 bytes at most in all. "on <count>" (1 to 4294967295): how often "on" or
// "--recover" has brought the panel back; the watch tells a person's "on" from its
// own by it. A line of any other word is ignored, so that a
// later version may add lines of its own (and an older one drops them when it writes).
//
// Its rules:
// - Read whole and written whole: a change reads the record, changes its facts and
//   writes the record back, all under the session lock "record", so that two processes
//   changing it at once keep both their facts (observe/remembered.h).
// - Only what was proven: the panel's ID as a command found it in the desktop before
//   its first change, or as three lit polls confirmed it; never a display a run has
//   not seen lit.
// - Written whole or not at all: into a new file of mode 0600 beside it, then renamed
//   into place; never through a symbolic link.
// - Anything truncated, oversized, malformed or naming a value out of range reads as no
//   record at all, and the next change replaces it: never a crash, never a failure line
//   of its own. A file that is there but cannot be read (an I/O error) reads as no
//   record too, but is never written over in that run: what it holds may be good.
// - A record that cannot be written keeps nobody from their display: the command goes
//   on and ends as it would have.
#pragma once

#include <limits.h>

#include <cstddef>
#include <cstdint>

struct ChangeRecord {
    uint32_t builtin;  // the built-in display's ID; 0: none kept
    float level;       // the backlight level lidgate replaced with 0; 0: none kept
    uint32_t bring_backs = 0;  // how often "on" or "--recover" brought the panel back, counted
                               // on from 4294967295 to 1 again; 0: never
    bool unreadable = false;  // the file is there and could not be read: the facts above
                              // are empty, and nothing may be written over it
};

// The record as the file holds it; an empty record when there is none or it cannot be
// used, marked unreadable when the file could not be read.
ChangeRecord read_change_record();

// What a look at the record's file found, for a report of it: the commands take a
// missing record and one that cannot be used alike, a person asking why must not.
enum class ChangeRecordFile { missing, usable, unusable };

// Reads the record as read_change_record does, and tells where it is (`path`, "" when
// its place cannot be told) and whether the file was missing or could not be used.
ChangeRecordFile examine_change_record(char (&path)[PATH_MAX], ChangeRecord *record);

// Replaces the record with `record`. A record that cannot be written is a record lost:
// nothing is reported.
void write_change_record(const ChangeRecord &record);

// ---- The POSIX part, the same in every build: only the folder differs ----

// The most a record may hold, in bytes.
inline constexpr size_t kChangeRecordMaxSize = 256;

// The record's lines for `record`, into `text`: their length (0 for an empty record).
size_t format_change_record(const ChangeRecord &record, char (&text)[kChangeRecordMaxSize + 1]);

// The record `length` bytes of `text` hold, by the rules above; an empty record for
// anything that breaks them.
ChangeRecord parse_change_record(const char *text, size_t length);

// Reads the record file `name` in `folder`; an empty record when it is missing, not a
// plain file, a symbolic link or not a record; an empty record marked unreadable when
// it is there but opening or reading it failed.
ChangeRecord read_change_record_file(const char *folder, const char *name);

// The same read, telling a missing file (nothing at `folder`/`name`) from one that is
// there and cannot be used; *record is empty unless the file is usable.
ChangeRecordFile examine_change_record_file(const char *folder, const char *name, ChangeRecord *record);

// Writes `record` as the file `name` in `folder` (made, private to the user, when it is
// missing; its parent must exist): a new file beside it, flushed to the disk, then
// renamed over the old one, so that a reader finds the old record or the new one and
// never part of either. False, with nothing changed and nothing left behind, when it
// cannot be written.
bool write_change_record_file(const char *folder, const char *name, const ChangeRecord &record);
