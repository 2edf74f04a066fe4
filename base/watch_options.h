// What "lidgate watch" was asked beyond running: which monitors count and how long one
// must be awake first. Held in fixed storage, since the watch reads it at every look.
#pragma once

#include <cstdint>

// A monitor as "list" names it: its maker alone, maker and model, or maker, model and
// serial. Display IDs change from one session to the next; these do not.
struct MonitorPattern {
    uint32_t vendor;  // the number the maker's letters pack into (or the number shown)
    uint32_t model;
    uint32_t serial;
    uint32_t parts;   // 1: the maker; 2: and the model; 3: and the serial
};

// "--only" and "--ignore" are each taken this many times at most: a desk has a few
// monitors, and the look compares each online one with every pattern.
inline constexpr uint32_t kMonitorPatternCapacity = 8;

struct MonitorPatterns {
    MonitorPattern patterns[kMonitorPatternCapacity];
    uint32_t count;
};

// Which awake external displays are a reason to take the panel out: those that match
// "--only" (every one when it is not given) and no "--ignore".
struct MonitorChoice {
    MonitorPatterns only;
    MonitorPatterns ignore;
};

inline constexpr MonitorChoice kEveryMonitor = {};

inline bool chooses_every_monitor(const MonitorChoice &choice) {
    return choice.only.count == 0 && choice.ignore.count == 0;
}

struct WatchOptions {
    MonitorChoice choice;
    int64_t settle_us;  // how long an awake monitor must have been there before the panel goes out
    bool force = false;        // "--force": take the panel out also where it comes back only through a lid cycle
    bool quiet = false;        // "--quiet": never say aloud that no screen is lit
    const char *exec = nullptr;  // "--exec <command>": run after each outcome; null: none
    bool json = false;           // "--json": the log as one JSON object a line
};
