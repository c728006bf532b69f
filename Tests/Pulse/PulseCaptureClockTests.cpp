#include "Platform/Pulse/PulseCaptureClock.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::int64_t msSigned = 1'000'000;

// 480 frames at 48 kHz: 10 ms a chunk.
constexpr std::int64_t chunk = 480;

TEST(PulseCaptureClock, FirstChunkIsStampedAtArrivalLessItsAgeAndTheNextFollowOnWithoutJitter) {
    PulseCaptureClock clock(48'000);
    struct Step {
        std::uint64_t arrival;
        std::uint64_t age;
        std::int64_t stamp;
    };
    // Readings that wobble by a few milliseconds do not move the chunks off their line.
    const Step steps[] = {{1000 * ms, 15 * ms, 985 * msSigned},
                          {1013 * ms, 20 * ms, 995 * msSigned},
                          {1021 * ms, 14 * ms, 1005 * msSigned},
                          {1030 * ms, 5 * ms, 1015 * msSigned}};
    for (const Step& step : steps) {
        const auto placed = clock.place(step.arrival, step.age, chunk);
        EXPECT_EQ(placed.stamp, step.stamp);
        EXPECT_EQ(placed.droppedFrames, 0);
    }
    EXPECT_EQ(clock.gapCount(), 0u);
}

TEST(PulseCaptureClock, ChunkThatComesClearlyLateLeavesAGapAndNeverAnOverlap) {
    PulseCaptureClock clock(48'000);
    const std::int64_t first = clock.place(1000 * ms, 10 * ms, chunk).stamp;
    // Half a second was lost while the reader was late: the chunk is stamped when it was taken.
    const std::int64_t second = clock.place(1510 * ms, 10 * ms, chunk).stamp;
    EXPECT_EQ(second, 1500 * msSigned);
    EXPECT_GE(second, first + 10 * msSigned);
    EXPECT_EQ(clock.gapCount(), 1u);
    // A chunk that reads as a little earlier than the end of the one before is put right after
    // it, whole.
    const auto third = clock.place(1505 * ms, 10 * ms, chunk);
    EXPECT_EQ(third.stamp, 1510 * msSigned);
    EXPECT_EQ(third.droppedFrames, 0);
}

TEST(PulseCaptureClock, LineThatRanAheadOfTheClockDropsFramesUntilItIsBackOnTime) {
    PulseCaptureClock clock(48'000);
    // Two seconds that claim to be fresh at 1000 ms: the line now ends at 3000 ms.
    EXPECT_EQ(clock.place(1000 * ms, 0, 96'000).stamp, 1000 * msSigned);
    // At 1100 ms the line is 1.9 s ahead of the clock: what arrives is dropped rather than
    // stamped in the future.
    EXPECT_EQ(clock.place(1100 * ms, 0, chunk).droppedFrames, chunk);
    // Within the tolerance of the line's end, a chunk is kept whole at the line's end.
    const auto close = clock.place(2950 * ms, 0, 4'800);
    EXPECT_EQ(close.droppedFrames, 0);
    EXPECT_EQ(close.stamp, 3000 * msSigned);
    // A chunk only partly ahead loses just that part: taken at 3020 ms while the line ends at
    // 3100 ms, it loses its first 80 ms.
    const auto partly = clock.place(3220 * ms, 200 * ms, 9'600);
    EXPECT_EQ(partly.droppedFrames, 3'840);
    EXPECT_EQ(partly.stamp, 3100 * msSigned);
    EXPECT_EQ(clock.droppedFrames(), static_cast<std::uint64_t>(chunk + 3'840));
    EXPECT_EQ(clock.gapCount(), 0u);
}

TEST(PulseCaptureClock, AgeLongerThanTheClockHasRunStampsZeroRatherThanWrappingRound) {
    PulseCaptureClock clock(48'000);
    EXPECT_EQ(clock.place(5 * ms, 10 * ms, chunk).stamp, 0);
}

TEST(PulseCaptureClock, LongRunsKeepSampleExactSpacing) {
    // 44.1 kHz chunks of 441 frames: stamps must not drift by rounding each chunk.
    PulseCaptureClock clock(44'100);
    std::int64_t last = 0;
    for (int index = 0; index < 360'000; ++index)
        last = clock.place(1000 * ms + static_cast<std::uint64_t>(index) * 10 * ms, 0, 441).stamp;
    EXPECT_EQ(last, static_cast<std::int64_t>(1000 * ms + 359'999ull * 10 * ms));
}

// At 48 kHz, frame 48'000 lies one second after frame 0.
TEST(PulseTimingReports, AReportReadLateDoesNotMoveTheLineButAudioReallyLostDoesWithinAFewReports) {
    PulseTimingReports reports(48'000);
    EXPECT_FALSE(reports.capturedAt(0).has_value());
    EXPECT_FALSE(reports.lastReceivedAt().has_value());
    struct Step {
        std::int64_t capturedAt; // what the report says of frame `writeFrames`
        std::int64_t writeFrames;
        std::int64_t frameZero; // when frame 0 was captured, as the reports now tell
    };
    const Step steps[] = {
        {1000 * msSigned, 0, 1000 * msSigned},
        // Read 35 ms late by a busy process: the audio looks younger, the line stays.
        {1285 * msSigned, 12'000, 1000 * msSigned},
        {1500 * msSigned, 24'000, 1000 * msSigned},
        // 200 ms lost: each report from now on says so, and once the reports from before the
        // loss have aged out, the line moves by the loss.
        {1950 * msSigned, 36'000, 1000 * msSigned},
        {2200 * msSigned, 48'000, 1000 * msSigned},
        {2450 * msSigned, 60'000, 1200 * msSigned},
    };
    std::uint64_t received = 0;
    for (const Step& step : steps) {
        reports.add(step.capturedAt, step.writeFrames, ++received);
        EXPECT_EQ(reports.capturedAt(0), step.frameZero) << "report " << received;
        EXPECT_EQ(reports.capturedAt(48'000), step.frameZero + 1000 * msSigned);
        EXPECT_EQ(reports.lastReceivedAt(), received);
    }
    reports.clear();
    EXPECT_FALSE(reports.capturedAt(0).has_value());
}

} // namespace
} // namespace wexi
