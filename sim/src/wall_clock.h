// The simulated wall clock: a "YYYY-MM-DD HH:MM:SS" text read and written on the
// proleptic Gregorian calendar with no time zone, so that a world tells the same
// local time on every machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// The seconds from 1970-01-01 00:00:00 to `text`; none unless `text` is a real time
// in that form, from year 0001 to 9999.
std::optional<int64_t> seconds_of_time_text(std::string_view text);

// The text of the time `seconds` after 1970-01-01 00:00:00; none when its year has
// more than four digits.
std::optional<std::string> time_text_of_seconds(int64_t seconds);

}  // namespace sim
