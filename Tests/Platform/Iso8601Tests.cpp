/*
 * Checks the text form of wall-clock times in both directions, with milliseconds or with whole
 * seconds. Formatting has to drop finer parts by rounding down, and parsing has to accept just the
 * form it is told to expect. A round trip therefore returns the time cut to the precision of the
 * form.
 */
#include "Platform/Base/Iso8601.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono;

// Takes midnight UTC of the day plus an offset, so callers can add microseconds on top of the
// result.
WallTime at(sys_days day, milliseconds offset) {
    return WallTime{day + offset};
}

TEST(Iso8601, FormatsUtcAndCutsSubSecondsTowardsThePast) {
    // The extra 999 microseconds would round .123 up to .124; cutting keeps .123.
    const WallTime time = at(2026y / March / 1, 9h + 15min + 2s + 123ms) + microseconds{999};
    EXPECT_EQ(formatIso8601(time, Iso8601Form::milliseconds), "2026-03-01T09:15:02.123Z");
    EXPECT_EQ(formatIso8601(time, Iso8601Form::wholeSeconds), "2026-03-01T09:15:02Z");
    // With the 999 microseconds added below, this is one microsecond short of 2025, so rounding up
    // would change the year.
    const WallTime almostNextYear = at(2024y / December / 31, 23h + 59min + 59s + 999ms);
    EXPECT_EQ(formatIso8601(almostNextYear + microseconds{999}, Iso8601Form::wholeSeconds),
              "2024-12-31T23:59:59Z");
    // The count before 1970 is negative. Cutting towards zero would give 1970-01-01T00:00:00.000Z,
    // so this needs a floor.
    EXPECT_EQ(formatIso8601(WallTime{} - nanoseconds{1}, Iso8601Form::milliseconds),
              "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(formatIso8601(at(2024y / February / 29, 0ms), Iso8601Form::milliseconds),
              "2024-02-29T00:00:00.000Z");
}

TEST(Iso8601, ReadsBackWhatItWrites) {
    const WallTime time = at(2031y / July / 9, 17h + 4min + 59s + 7ms);
    for (const Iso8601Form form : {Iso8601Form::milliseconds, Iso8601Form::wholeSeconds}) {
        const auto read = parseIso8601(formatIso8601(time, form), form);
        ASSERT_TRUE(read.has_value());
        // The whole-seconds form loses the 7 ms: 17:04:59.007 comes back as 17:04:59.
        EXPECT_EQ(*read, form == Iso8601Form::milliseconds ? time : floor<seconds>(time));
    }
}

TEST(Iso8601, RefusesEverythingButTheExactForm) {
    const struct {
        const char* text;
        Iso8601Form form;
    } refused[] = {
        {"2026-03-01T09:15:02z", Iso8601Form::wholeSeconds},
        {"2026-03-01T09:15:02", Iso8601Form::wholeSeconds},
        {"2026-03-01T09:15:02+00:00", Iso8601Form::wholeSeconds},
        {"2026-03-01 09:15:02Z", Iso8601Form::wholeSeconds},
        {"2026-02-30T09:15:02Z", Iso8601Form::wholeSeconds},
        {"2025-02-29T09:15:02Z", Iso8601Form::wholeSeconds},
        {"2026-13-01T09:15:02Z", Iso8601Form::wholeSeconds},
        {"2026-00-01T09:15:02Z", Iso8601Form::wholeSeconds},
        {"2026-03-01T24:00:00Z", Iso8601Form::wholeSeconds},
        {"2026-03-01T09:60:00Z", Iso8601Form::wholeSeconds},
        {"2026-03-01T09:15:60Z", Iso8601Form::wholeSeconds},
        {"2026-3-01T09:15:02Z", Iso8601Form::wholeSeconds},
        {"+026-03-01T09:15:02Z", Iso8601Form::wholeSeconds},
        {"2026-03-01T09:15:02.123Z", Iso8601Form::wholeSeconds},
        {"2026-03-01T09:15:02Z", Iso8601Form::milliseconds},
        {"2026-03-01T09:15:02.12Z", Iso8601Form::milliseconds},
        {"2026-03-01T09:15:02,123Z", Iso8601Form::milliseconds},
        {"2026-03-01T09:15:02.1234Z", Iso8601Form::milliseconds},
        {"2026-03-01T09:15:02.12aZ", Iso8601Form::milliseconds},
        {"", Iso8601Form::milliseconds},
        // Beyond what a date can hold.
        {"0001-01-01T00:00:00Z", Iso8601Form::wholeSeconds},
        {"9999-12-31T23:59:59.999Z", Iso8601Form::milliseconds},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(parseIso8601(c.text, c.form)) << c.text;
    // 2024 is a leap year, so this shows that 2025-02-29 above is refused by the calendar and not
    // for its day number.
    EXPECT_TRUE(parseIso8601("2024-02-29T23:59:59Z", Iso8601Form::wholeSeconds));
}

} // namespace
} // namespace wexi
