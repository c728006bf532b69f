/*
 * Checks times held as a value over a timescale: comparison, arithmetic and conversion from and to
 * seconds, including the invalid and infinite times.
 */
#include "Platform/Base/MediaTime.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

TEST(MediaTime, ComparesAcrossTimescales) {
    EXPECT_EQ(MediaTime::make(1, 2), MediaTime::make(45'000, 90'000));
    // By cross-multiplying, 1 * 100,000 = 100,000 is less than 33,334 * 3 = 100,002.
    EXPECT_LT(MediaTime::make(1, 3), MediaTime::make(33'334, 100'000));
    // Invalid sorts below everything here, even negative infinity.
    EXPECT_LT(MediaTime::invalid(), MediaTime::negativeInfinityTime());
    EXPECT_LT(MediaTime::negativeInfinityTime(), MediaTime::make(-1'000'000, 1));
    EXPECT_LT(MediaTime::make(1'000'000, 1), MediaTime::infinity());
}

TEST(MediaTime, ArithmeticUsesTheFinerTimescaleAndSaturates) {
    // 1/30 is 3,000/90,000, and one more tick makes 3,001.
    const MediaTime sum = MediaTime::make(1, 30) + MediaTime::make(1, 90'000);
    EXPECT_EQ(sum.timescale, 90'000);
    EXPECT_EQ(sum.value, 3'001);
    EXPECT_EQ(MediaTime::nanoseconds(5) - MediaTime::nanoseconds(7), MediaTime::nanoseconds(-2));
    const MediaTime huge = MediaTime::make(std::numeric_limits<std::int64_t>::max(), 1);
    // One past the largest 64-bit value turns into infinity instead of wrapping to a negative
    // time.
    EXPECT_TRUE((huge + MediaTime::make(1, 1)).isPositiveInfinity());
    // This difference has no meaningful value, so it is invalid rather than zero.
    EXPECT_FALSE((MediaTime::infinity() - MediaTime::infinity()).isValid());
    EXPECT_FALSE((MediaTime::invalid() + MediaTime::zero()).isValid());
}

TEST(MediaTime, SecondsRoundHalfAwayFromZero) {
    EXPECT_EQ(MediaTime::seconds(0.5, 3).value, 2);   // 1.5 -> 2
    EXPECT_EQ(MediaTime::seconds(-0.5, 3).value, -2); // -1.5 -> -2
    EXPECT_TRUE(MediaTime::seconds(1e300).isPositiveInfinity());
    EXPECT_FALSE(MediaTime::seconds(std::nan("")).isValid());
    EXPECT_DOUBLE_EQ(MediaTime::make(3, 2).toSeconds(), 1.5);
    EXPECT_EQ(MediaTime::make(1, 3).convertScale(90'000).value, 30'000);
}

} // namespace
} // namespace wexi
