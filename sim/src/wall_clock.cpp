/*
 * Converts between a fixed-width date and time text and a count of seconds from 1970-01-01.
 * Reading checks the form first, then the digits, then the ranges, and only then does the
 * arithmetic, because the later steps rely on the earlier ones. Both directions go through a day
 * number, with days_from_civil and civil_from_days as each other's inverse. There is no shared
 * state.
 */
#include "wall_clock.h"

#include <cstdio>

namespace sim {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to a date, and back: the civil calendar's arithmetic, in
// 400-year eras of 146097 days each, counted from 0000-03-01 so that the leap day
// ends its year.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // The year starts in March here, so January and February count in the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates towards zero; taking 399 off a negative year makes it round down, so year
    // -1 falls in era -1.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // March is month 0, and (153 * m + 2) / 5 is the number of days before month m: 31 for April,
    // 306 for January.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For that date the sum is 4 *
    // 146097 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
    int64_t year;
    int64_t month;
    int64_t day;
};

CivilDate civil_from_days(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    // The corrections remove the leap days before dividing by 365. On the last day of an era,
    // 146096, they give 145999 / 365 = 399; without them the result would be 400, a year too far.
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool is_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int64_t days_in_month(int64_t year, int64_t month) {
    // The index needs a month from 1 to 12; seconds_of_time_text tests the month before it calls
    // this.
    constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The number in text[at, at + digits), or none when any of them is not a digit.
std::optional<int64_t> digits_at(std::string_view text, size_t at, size_t digits) {
    int64_t number = 0;
    for (size_t index = at; index < at + digits; ++index) {
        if (text[index] < '0' || text[index] > '9') return std::nullopt;
        number = number * 10 + (text[index] - '0');
    }
    return number;
}

}  // namespace

std::optional<int64_t> seconds_of_time_text(std::string_view text) {
    constexpr std::string_view kForm = "YYYY-MM-DD HH:MM:SS";
    // digits_at does no bounds check of its own, so the fixed length has to be settled before any
    // field is read.
    if (text.size() != kForm.size()) return std::nullopt;
    for (size_t index = 0; index < kForm.size(); ++index) {
        const bool separator = kForm[index] == '-' || kForm[index] == ' ' || kForm[index] == ':';
        if (separator && text[index] != kForm[index]) return std::nullopt;
    }
    const auto year = digits_at(text, 0, 4);
    const auto month = digits_at(text, 5, 2);
    const auto day = digits_at(text, 8, 2);
    const auto hour = digits_at(text, 11, 2);
    const auto minute = digits_at(text, 14, 2);
    const auto second = digits_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
        return std::nullopt;
    }
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
}

std::optional<std::string> time_text_of_seconds(int64_t seconds) {
    // Rounds down for times before 1970 too, so that the time of day stays from 0 to 86399: -1
    // gives day -1 and 86399, which is 1969-12-31 23:59:59.
    const int64_t days = (seconds >= 0 ? seconds : seconds - (kSecondsPerDay - 1)) / kSecondsPerDay;
    const int64_t of_day = seconds - days * kSecondsPerDay;
    const CivilDate date = civil_from_days(days);
    if (date.year < 0 || date.year > 9999) return std::nullopt;
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(date.year),
                  static_cast<long long>(date.month), static_cast<long long>(date.day),
                  static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                  static_cast<long long>(of_day % 60));
    return std::string(text);
}

}  // namespace sim
