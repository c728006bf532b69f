/*
 * Converts between WallTime and fixed-width UTC text with the std::chrono calendar types.
 * Formatting splits a time into a day and a time of day. Parsing checks length and separators
 * first, then digits, then ranges, and does the arithmetic last, so each step can rely on the ones
 * before it.
 */
#include "Platform/Base/Iso8601.hpp"

#include <cstdio>
#include <limits>

namespace wexi {

namespace {

using namespace std::chrono;

// Reads `count` ASCII digits at `at`; no value when any of them is not a digit.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    // There is no bounds check here: the caller must already know that the text reaches at +
    // count.
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

std::string formatIso8601(WallTime time, Iso8601Form form) {
    // floor also rounds towards the past before 1970, where a cast would round towards zero. One
    // nanosecond before the epoch becomes -1 ms and prints as 1969-12-31 23:59:59.999, so the
    // clock part is never negative.
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    char text[32];
    const int year = static_cast<int>(date.year());
    const unsigned month = static_cast<unsigned>(date.month());
    const unsigned dayOfMonth = static_cast<unsigned>(date.day());
    const auto hours = static_cast<int>(clock.hours().count());
    const auto minutes = static_cast<int>(clock.minutes().count());
    const auto seconds = static_cast<int>(clock.seconds().count());
    if (form == Iso8601Form::milliseconds) {
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month,
                      dayOfMonth, hours, minutes, seconds,
                      static_cast<int>(clock.subseconds().count()));
    } else {
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, dayOfMonth,
                      hours, minutes, seconds);
    }
    return text;
}

std::optional<WallTime> parseIso8601(std::string_view text, Iso8601Form form) {
    const bool withMillis = form == Iso8601Form::milliseconds;
    const std::size_t length = withMillis ? 24 : 20;
    // The size test must stay first, since the indexing after it relies on it.
    if (text.size() != length || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[length - 1] != 'Z')
        return std::nullopt;
    if (withMillis && text[19] != '.')
        return std::nullopt;
    const auto y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
    const auto h = digitsAt(text, 11, 2), mi = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
    // The form without a fraction gets a plain 0, so the checks and the sum below serve both
    // forms.
    const auto ms = withMillis ? digitsAt(text, 20, 3) : std::optional<int>(0);
    if (!y || !mo || !d || !h || !mi || !s || !ms)
        return std::nullopt;
    if (*h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    // Without this, sys_days would carry 30 February over into March instead of refusing it.
    if (!date.ok())
        return std::nullopt;
    const sys_seconds whole = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
    // WallTime counts nanoseconds: years outside about 1678-2262 do not fit.
    using Limits = std::numeric_limits<WallTime::rep>;
    constexpr auto perSecond = WallTime::period::den / WallTime::period::num;
    const auto count = whole.time_since_epoch().count();
    // Excluding both bounds leaves a spare second for the milliseconds added below. With 64-bit
    // nanoseconds the upper quotient is 9223372036, so 9223372035 is the last second accepted.
    if (count >= Limits::max() / perSecond || count <= Limits::min() / perSecond)
        return std::nullopt;
    return time_point_cast<WallTime::duration>(whole) + milliseconds{*ms};
}

} // namespace wexi
