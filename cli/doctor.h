// "lidgate doctor": what the tool finds on this Mac, what it can use and what is
// running, one line a check, for a person or for a bug report. It changes nothing,
// waits for nothing and holds nothing: the watch's lock it tries and lets go at once.
#pragma once

#include <cstddef>

// Prints the report (as one line of JSON with `json`) and returns the status to end
// with: 1 when a check failed, so that something keeps the tool from working, else 0.
int run_doctor(bool json);

// Writes `text` to standard output in at most `room` columns: whole when it fits,
// otherwise its start and its end around "...", cut between characters.
void print_fitted(const char *text, size_t room);
