/*
 * Checks the arithmetic that decides whether a disk has room for a recording and its finalization,
 * and the text that reports the amounts. The sums are tried at the ends of the 64-bit range and
 * with times that are not finite, where the result must saturate or be zero instead of
 * overflowing. The last test alone touches the file system, in a temporary folder.
 */
#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "Support/TemporaryFolder.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace wexi {
namespace {

using Budget = FinalizationDiskBudget;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The margin is 200,000,000 bytes. Negative sizes count as zero, and a sum past the largest value
// stays at that value.
TEST(FinalizationDiskBudget, RequiredFreeBytesAddsTheMargin) {
    EXPECT_EQ(Budget::requiredFreeBytes(0), 200'000'000);
    EXPECT_EQ(Budget::requiredFreeBytes(-5), 200'000'000);
    EXPECT_EQ(Budget::requiredFreeBytes(kMin), 200'000'000);
    EXPECT_EQ(Budget::requiredFreeBytes(1'000'000'000), 1'200'000'000);
    EXPECT_EQ(Budget::requiredFreeBytes(kMax - 5), kMax);
}

TEST(FinalizationDiskBudget, CaptureEstimateCountsTheRecordingTwiceAndTheMargin) {
    struct Case {
        std::int64_t video;
        std::int64_t tracks;
        double seconds;
        std::int64_t expected;
    };
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The first case in numbers: 8,000,000 bit/s for 60 s is 60,000,000 bytes, and two tracks at
    // 24,000 bytes a second add 2,880,000. Twice 62,880,000 plus the margin is 325,760,000. Where
    // the time is zero, negative, not a number or minus infinity, or no positive rate is left, the
    // answer is 0 without even the margin.
    const Case cases[] = {
        {8'000'000, 2, 60, 325'760'000},
        {8'000'000, 0, 1, 202'000'000},
        {8'000'000, -3, 1, 202'000'000}, // a negative track count is no track
        {0, 1, 1, 200'048'000},          // audio alone
        {8'000'000, 2, 0, 0},
        {8'000'000, 2, -1, 0},
        {8'000'000, 2, nan, 0},
        {8'000'000, 2, -inf, 0},
        {-1, 0, 60, 0},
        {0, 0, 60, 0},
        {1, 0, 4, 200'000'002},  // 0.5 byte rounds away from zero: 1 + 1 + margin
        {1, 0, 12, 200'000'004}, // 1.5 bytes -> 2
        // Estimates past the 64-bit range saturate instead of converting out of range.
        {kMax, 0, 1, 2'305'843'009'413'693'952}, // 2^60 bytes twice plus the margin
        {8'000'000, 2, inf, kMax},
        {8'000'000, 2, 5e12, kMax}, // the estimate fits, twice it does not
        {8'000'000, 2, 1e13, kMax},
        {0, kMax, 8, kMax},
        {kMax, kMax, 1e300, kMax},
    };
    for (const Case& c : cases) {
        // Names the inputs in a failure, since all cases share one expectation.
        SCOPED_TRACE(testing::Message()
                     << c.video << " bit/s, " << c.tracks << " tracks, " << c.seconds << " s");
        EXPECT_EQ(Budget::captureRequiredFreeBytes(c.video, c.tracks, c.seconds), c.expected);
    }
}

// An unknown amount of free space gives no shortfall, as does an exact fit. Negative free space is
// not raised to zero, so -10 against 5 lacks 15, and a difference too large for 64 bits saturates.
TEST(FinalizationDiskBudget, ShortfallIsOnlyAPositiveMissingAmount) {
    EXPECT_EQ(Budget::shortfall(500, 400), std::nullopt);
    EXPECT_EQ(Budget::shortfall(400, 400), std::nullopt);
    EXPECT_EQ(Budget::shortfall(400, 500), 100);
    EXPECT_EQ(Budget::shortfall(std::nullopt, 500), std::nullopt);
    EXPECT_EQ(Budget::shortfall(kMin, kMax), kMax);
    EXPECT_EQ(Budget::shortfall(-10, 5), 15);
}

TEST(FinalizationDiskBudget, FormattedUsesDecimalUnits) {
    // Megabytes are cut down to whole ones, so 999,999,999 bytes stay "999 MB" and never read as
    // 1000 MB. From 1,000,000,000 on, gigabytes are rounded to one decimal: the largest value,
    // 9223372036.854 GB, ends in .9.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 MB"},
        {-7, "0 MB"},
        {kMin, "0 MB"},
        {999'999, "0 MB"},
        {1'500'000, "1 MB"},
        {999'999'999, "999 MB"},
        {1'000'000'000, "1.0 GB"},
        {1'049'999'999, "1.0 GB"},
        {1'500'000'000, "1.5 GB"},
        {12'345'678'901, "12.3 GB"},
        {kMax, "9223372036.9 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(Budget::formatted(bytes), text) << bytes;
    }
}

TEST(FinalizationDiskBudget, FreeBytesAsksTheFolderOrTheFilesFolder) {
    const testing_support::TemporaryFolder scratch("budget");
    const std::filesystem::path& folder = scratch.path();
    // The folder itself when the path ends with "/", else the parent of the last component:
    // a file that does not exist yet is asked about through its folder.
    EXPECT_TRUE(Budget::freeBytes(folder.native() + "/").has_value());
    EXPECT_TRUE(Budget::freeBytes(folder / "raw-video.mp4").has_value());
    EXPECT_GT(*Budget::freeBytes(folder / "raw-video.mp4"), 0);
    // Only the direct parent is asked, with no climb to a folder that exists: "missing" is absent,
    // so there is no value.
    EXPECT_FALSE(Budget::freeBytes(folder / "missing" / "raw-video.mp4").has_value());
    EXPECT_FALSE(Budget::freeBytes(folder.native() + "/missing/").has_value());
}

} // namespace
} // namespace wexi
