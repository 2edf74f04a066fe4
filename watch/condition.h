// A condition that keeps the watch from working (the window server refusing the list,
// SkyLight missing, another watch running), logged without flooding the log of an
// agent that runs for months: its line when it begins, then at most one line an hour
// saying how often it happened since, and one line when it ends.
#pragma once

#include <cstdint>

inline constexpr int64_t kConditionSummaryMicroseconds = 3600'000'000;

struct ConditionLog {
    bool on;
    int64_t last_line_us;  // when the last line about it was written
    uint32_t unlogged;     // how often it happened since that line
};

enum class ConditionLine {
    none,
    began,  // its own line
    still,  // how often it happened since the last line: `unlogged` before the reset
    ended,
};

inline constexpr ConditionLog kConditionOff = {false, 0, 0};

// It happened at `now_us`. For `still`, *times is how often since the last line.
inline ConditionLine condition_happened(ConditionLog &log, int64_t now_us, uint32_t *times) {
    if (!log.on) {
        log = {true, now_us, 0};
        return ConditionLine::began;
    }
    ++log.unlogged;
    if (now_us - log.last_line_us < kConditionSummaryMicroseconds) return ConditionLine::none;
    *times = log.unlogged;
    log.last_line_us = now_us;
    log.unlogged = 0;
    return ConditionLine::still;
}

// It did not happen this time.
inline ConditionLine condition_cleared(ConditionLog &log) {
    if (!log.on) return ConditionLine::none;
    log = kConditionOff;
    return ConditionLine::ended;
}
