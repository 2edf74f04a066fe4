// The record's file, read and written with plain POSIX calls: the Mac and the
// simulator both run this code, each with its own folder.
#include "platform/change_record.h"

#include "base/decimal.h"
#include "platform/posix_services.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Room for a value as the record writes it: ten digits, or %.9g of a float.
constexpr size_t kValueSize = 32;

// A decimal number from 1 to 4294967295, digits only: an ID, or a count.
bool parse_builtin(std::string_view value, uint32_t *builtin) {
    uint32_t number = 0;
    if (!parse_decimal_digits(value, &number) || number == 0) return false;
    *builtin = number;
    return true;
}

// A level above 0 and at most 1, as %.9g writes one: it starts with a digit (no sign,
// no blank, no "nan" or "inf") and is a number to its end.
bool parse_level(std::string_view value, float *level) {
    if (value.empty() || value.size() >= kValueSize || value[0] < '0' || value[0] > '9') return false;
    char text[kValueSize];
    std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    char *end = nullptr;
    const float number = std::strtof(text, &end);
    if (end != text + value.size()) return false;
    if (!(number > 0.0f && number <= 1.0f)) return false;  // NaN fails both
    *level = number;
    return true;
}

// One line, without its newline, into `record`: false when it breaks the rules.
// `seen_builtin`, `seen_level` and `seen_ons` catch a fact given twice.
bool take_line(std::string_view line, ChangeRecord &record, bool &seen_builtin, bool &seen_level, bool &seen_ons) {
    // Cut by hand: substr may throw, and the tool links no C++ exceptions.
    const size_t space = line.find(' ');
    const bool has_value = space != std::string_view::npos;
    const std::string_view word(line.data(), has_value ? space : line.size());
    const std::string_view value = has_value ? std::string_view(line.data() + space + 1, line.size() - space - 1)
                                             : std::string_view();
    if (word == "builtin") {
        if (seen_builtin) return false;
        seen_builtin = true;
        return parse_builtin(value, &record.builtin);
    }
    if (word == "level") {
        if (seen_level) return false;
        seen_level = true;
        return parse_level(value, &record.level);
    }
    if (word == "on") {
        if (seen_ons) return false;
        seen_ons = true;
        return parse_builtin(value, &record.bring_backs);
    }
    return true;  // a line of a later version
}

// The record `length` bytes of `text` hold, into `record`: false when they break the
// rules, with `record` then holding whatever was taken before the fault.
bool take_record(const char *text, size_t length, ChangeRecord &record) {
    if (length > kChangeRecordMaxSize) return false;
    const std::string_view whole(text, length);
    // A record cut short ends inside its last line; a null byte is no text at all.
    if ((!whole.empty() && whole.back() != '\n') || whole.find('\0') != std::string_view::npos) return false;
    bool seen_builtin = false;
    bool seen_level = false;
    bool seen_ons = false;
    for (size_t start = 0; start < whole.size();) {
        const size_t end = whole.find('\n', start);
        if (!take_line(std::string_view(whole.data() + start, end - start), record, seen_builtin, seen_level,
                       seen_ons)) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Joins `folder` and `name` (and a suffix) into `path`: false when it does not fit.
bool join_path(char (&path)[PATH_MAX], const char *folder, const char *name, const char *suffix) {
    const int length = std::snprintf(path, sizeof path, "%s/%s%s", folder, name, suffix);
    return length > 0 && static_cast<size_t>(length) < sizeof path;
}

bool write_whole(int descriptor, const char *text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Reads up to `capacity` bytes: how many, or -1 on an error.
ssize_t read_whole(int descriptor, char *text, size_t capacity) {
    size_t kept = 0;
    while (kept < capacity) {
        const ssize_t got = read(descriptor, text + kept, capacity - kept);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        kept += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(kept);
}

}  // namespace

size_t format_change_record(const ChangeRecord &record, char (&text)[kChangeRecordMaxSize + 1]) {
    size_t length = 0;
    text[0] = '\0';
    if (record.builtin != 0) {
        length += static_cast<size_t>(std::snprintf(text, sizeof text, "builtin %u\n", record.builtin));
    }
    if (record.level > 0.0f) {
        length += static_cast<size_t>(
            std::snprintf(text + length, sizeof text - length, "level %.9g\n", static_cast<double>(record.level)));
    }
    if (record.bring_backs != 0) {
        length += static_cast<size_t>(std::snprintf(text + length, sizeof text - length, "on %u\n", record.bring_backs));
    }
    return length;
}

ChangeRecord parse_change_record(const char *text, size_t length) {
    ChangeRecord record{};
    if (!take_record(text, length, record)) return ChangeRecord{};
    return record;
}

ChangeRecord read_change_record_file(const char *folder, const char *name) {
    ChangeRecord record{};
    examine_change_record_file(folder, name, &record);
    return record;
}

ChangeRecordFile examine_change_record_file(const char *folder, const char *name, ChangeRecord *record) {
    *record = ChangeRecord{};
    char path[PATH_MAX];
    if (!join_path(path, folder, name, "")) return ChangeRecordFile::unusable;
    // Not through a link, and not held up by a pipe someone left in its place.
    const int descriptor = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        const int error = errno;
        // Missing, or a link in its place (which the next change replaces), is no
        // record; anything else (no permission, too many files open, an I/O error) may
        // hide a good one.
        record->unreadable = error != ENOENT && error != ELOOP;
        return error == ENOENT ? ChangeRecordFile::missing : ChangeRecordFile::unusable;
    }
    struct stat status {};
    // One byte more than a record may hold tells an oversized file from a full one.
    char text[kChangeRecordMaxSize + 1];
    ChangeRecordFile found = ChangeRecordFile::unusable;
    bool unreadable = false;
    if (fstat(descriptor, &status) != 0) {
        unreadable = true;
    } else if (S_ISREG(status.st_mode)) {
        const ssize_t length = read_whole(descriptor, text, sizeof text);
        if (length < 0) {
            unreadable = true;
        } else if (take_record(text, static_cast<size_t>(length), *record)) {
            found = ChangeRecordFile::usable;
        }
    }
    close(descriptor);
    if (found != ChangeRecordFile::usable) *record = ChangeRecord{};
    record->unreadable = unreadable;
    return found;
}

bool write_change_record_file(const char *folder, const char *name, const ChangeRecord &record) {
    char text[kChangeRecordMaxSize + 1];
    const size_t length = format_change_record(record, text);
    char path[PATH_MAX];
    char temporary[PATH_MAX];
    if (!join_path(path, folder, name, "") || !join_path(temporary, folder, name, ".XXXXXX")) return false;
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) return false;
    // mkstemp makes a new file of mode 0600, never through a link.
    const int made = mkstemp(temporary);
    if (made < 0) return false;
    // Kept off the standard descriptors, where a closed standard output would let a
    // printf write into the record.
    const int descriptor = posix::above_standard_streams(made);
    bool written = descriptor >= 0 && write_whole(descriptor, text, length) && fsync(descriptor) == 0;
    if (descriptor >= 0 && close(descriptor) != 0) written = false;
    // rename replaces a link in the record's place, never the file it points to.
    if (written) written = rename(temporary, path) == 0;
    if (!written) unlink(temporary);
    return written;
}
