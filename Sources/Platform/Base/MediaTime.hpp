/*
 * Rational time arithmetic for timestamps, with invalid and infinite results carried in flags
 * instead of thrown. make() turns a timescale of zero or below into an invalid time, so a numeric
 * time built through it can be divided by its timescale. Comparison cross-multiplies in 128 bits
 * and is exact. Sums first bring both sides to the larger timescale through convertScale(), which
 * may round, and then saturate to an infinity if the result does not fit.
 */
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

namespace wexi {

// Holds the product of a 64-bit value and a 32-bit timescale without overflow. __extension__ keeps
// pedantic builds from warning about the non-standard type.
__extension__ typedef __int128 Int128;

// A rational time: value / timescale seconds. Invalid times compare below every valid one and
// poison arithmetic; infinities saturate. Capture timestamps use timescale 1'000'000'000
// (monotonic nanoseconds); the video track uses 90'000.
struct MediaTime {
    // An infinity carries the valid bit too, so isNumeric(), not isValid(), is the test to make
    // before using value.
    enum Flags : std::uint32_t {
        valid = 1u << 0,
        positiveInfinity = 1u << 2,
        negativeInfinity = 1u << 3,
    };

    // With no flag set, a default-constructed time is invalid, not zero.
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;

    static constexpr std::int32_t nanosecondScale = 1'000'000'000;

    static constexpr MediaTime invalid() { return {}; }
    static constexpr MediaTime zero() { return {0, 1, valid}; }
    static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) {
        return timescale > 0 ? MediaTime{value, timescale, valid} : invalid();
    }
    static constexpr MediaTime nanoseconds(std::int64_t ns) { return make(ns, nanosecondScale); }
    static constexpr MediaTime infinity() { return {0, 1, valid | positiveInfinity}; }
    static constexpr MediaTime negativeInfinityTime() { return {0, 1, valid | negativeInfinity}; }
    // Rounds half away from zero; non-finite seconds give an infinity or invalid (NaN).
    static MediaTime seconds(double seconds, std::int32_t timescale = nanosecondScale) {
        if (std::isnan(seconds) || timescale <= 0) return invalid();
        if (std::isinf(seconds)) return seconds > 0 ? infinity() : negativeInfinityTime();
        const long double scaled = static_cast<long double>(seconds) * timescale;
        // Where long double cannot hold 2^63 - 1 exactly, top becomes 2^63; comparing with >=
        // still keeps a number that does not fit away from llroundl.
        constexpr auto top = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
        if (scaled >= top) return infinity();
        if (scaled <= -top) return negativeInfinityTime();
        return make(static_cast<std::int64_t>(std::llroundl(scaled)), timescale);
    }

    constexpr bool isValid() const { return (flags & valid) != 0; }
    constexpr bool isNumeric() const {
        return isValid() && (flags & (positiveInfinity | negativeInfinity)) == 0;
    }
    constexpr bool isPositiveInfinity() const { return isValid() && (flags & positiveInfinity); }
    constexpr bool isNegativeInfinity() const { return isValid() && (flags & negativeInfinity); }

    double toSeconds() const {
        if (!isValid()) return std::numeric_limits<double>::quiet_NaN();
        if (isPositiveInfinity()) return std::numeric_limits<double>::infinity();
        if (isNegativeInfinity()) return -std::numeric_limits<double>::infinity();
        return static_cast<double>(value) / static_cast<double>(timescale);
    }

    // The same instant at another timescale, rounded half away from zero; saturates to an
    // infinity when it does not fit.
    MediaTime convertScale(std::int32_t newScale) const {
        // A bad scale gives an invalid time even for an infinity; otherwise infinities and invalid
        // times pass through unchanged.
        if (!isNumeric() || newScale <= 0) return newScale <= 0 ? invalid() : *this;
        if (newScale == timescale) return *this;
        const Int128 numerator = static_cast<Int128>(value) * newScale;
        // Division truncates towards zero, so half is added with the sign of the numerator: 1/2 at
        // scale 1 becomes (1 + 1) / 2 = 1, and -1/2 becomes -1. An odd timescale has no exact
        // ties, so cutting its half down does no harm.
        const Int128 half = timescale / 2;
        const Int128 rounded =
            numerator >= 0 ? (numerator + half) / timescale : (numerator - half) / timescale;
        if (rounded > std::numeric_limits<std::int64_t>::max()) return infinity();
        if (rounded < std::numeric_limits<std::int64_t>::min()) return negativeInfinityTime();
        return make(static_cast<std::int64_t>(rounded), newScale);
    }

    friend MediaTime operator+(const MediaTime& a, const MediaTime& b) { return combine(a, b, 1); }
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b) { return combine(a, b, -1); }

    friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
        const int ra = a.rank(), rb = b.rank();
        // Rank alone decides unless both times are numeric, so two invalid times compare equal, as
        // do two infinities of the same sign.
        if (ra != rb || ra != 2) return ra <=> rb;
        // Cross-multiplying keeps the order because the timescales are positive. 1/2 and
        // 45000/90000 both give 90000, so equality means the same instant, not the same fields.
        const Int128 left = static_cast<Int128>(a.value) * b.timescale;
        const Int128 right = static_cast<Int128>(b.value) * a.timescale;
        return left <=> right;
    }
    friend bool operator==(const MediaTime& a, const MediaTime& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }

private:
    // invalid < -inf < numeric < +inf
    constexpr int rank() const {
        if (!isValid()) return 0;
        if (isNegativeInfinity()) return 1;
        if (isPositiveInfinity()) return 3;
        return 2;
    }

    static MediaTime combine(const MediaTime& a, const MediaTime& b, int sign) {
        if (!a.isValid() || !b.isValid()) return invalid();
        const bool aInf = !a.isNumeric(), bInf = !b.isNumeric();
        if (aInf || bInf) {
            const int aDir = a.isPositiveInfinity() ? 1 : a.isNegativeInfinity() ? -1 : 0;
            // Subtraction flips the direction of b, so infinity minus infinity meets opposite
            // directions and is invalid, while infinity minus negative infinity stays infinity.
            const int bDir = (b.isPositiveInfinity() ? 1 : b.isNegativeInfinity() ? -1 : 0) * sign;
            if (aDir != 0 && bDir != 0 && aDir != bDir) return invalid();
            const int dir = aDir != 0 ? aDir : bDir;
            return dir > 0 ? infinity() : negativeInfinityTime();
        }
        // The larger scale loses least, but the other side is still rounded when the scales are
        // not multiples: 1/3 + 1/2 is added as 1/3 + 2/3 and gives 3/3.
        const std::int32_t scale = a.timescale >= b.timescale ? a.timescale : b.timescale;
        const MediaTime ca = a.convertScale(scale), cb = b.convertScale(scale);
        // Rescaling may have saturated to an infinity. The second call then ends in the infinity
        // branch above, so the recursion goes one level deep.
        if (!ca.isNumeric() || !cb.isNumeric()) return combine(ca, cb, sign);
        // Widening before applying the sign lets even the smallest 64-bit value be negated.
        const Int128 sum = static_cast<Int128>(ca.value) + sign * static_cast<Int128>(cb.value);
        if (sum > std::numeric_limits<std::int64_t>::max()) return infinity();
        if (sum < std::numeric_limits<std::int64_t>::min()) return negativeInfinityTime();
        return make(static_cast<std::int64_t>(sum), scale);
    }
};

} // namespace wexi
