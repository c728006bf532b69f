/*
 * Checks the counters kept while frames are received, dropped, composed and written, and the
 * stopwatch that splits one composition attempt into stages. The metrics tests feed a
 * MarkupRuntimeMetrics through small helpers that imitate the frame processor, then compare its
 * fields or its snapshot with values worked out by hand. Order matters there: a revision is
 * applied before the frame that shows it is appended, and a run of drops gets its span when the
 * next frame is accepted. The timing tests drive CompositionAttemptTiming from a clock that is
 * moved by hand, so the expected durations are exact.
 */
#include "RecorderMacCore/Markup/CompositionAttemptTiming.hpp"
#include "RecorderMacCore/Markup/MarkupRuntimeMetrics.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

// The ceiling at which sums, counts and durations must stop instead of overflowing.
constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
// A whole number of nanoseconds, so multiples of it are exact and spans can be compared by
// equality.
constexpr std::int64_t frameNanoseconds = 33'000'000;

MediaTime at(std::int64_t nanoseconds) {
    return MediaTime::nanoseconds(nanoseconds);
}

MP4WriterAppendOutcome appendedAt(std::int64_t nanoseconds) {
    return MP4WriterAppendOutcome::appended(at(nanoseconds));
}

// What the frame processor records for a received frame that it appends unchanged because the
// scene is empty.
void appendEmptySceneFrame(MarkupRuntimeMetrics& metrics, std::int64_t nanoseconds,
                           std::int64_t sceneRevision) {
    metrics.receivedScreenFrameCount += 1;
    // Measures the gap to the previous received time, raises the maximum if the gap is larger, and
    // stores this time for the next call. Frames therefore have to be fed in presentation order
    // for every gap to be seen.
    MarkupRuntimeMetrics::updatePositiveInterval(
        at(nanoseconds), metrics.previousReceivedFramePresentationTime,
        metrics.maxReceivedFramePresentationIntervalNanoseconds);
    metrics.recordFrameAcceptedForProcessing(at(nanoseconds));
    metrics.emptySceneDirectAppendCount += 1;
    // The revision passed here decides which pending revisions count as shown: those at or below
    // it are sampled and leave the list.
    metrics.recordWriterOutcome(appendedAt(nanoseconds), sceneRevision);
}

// What the frame processor's apply records for a batch that raised the revision.
void applyRevision(MarkupRuntimeMetrics& metrics, std::int64_t revision) {
    metrics.latestAppliedRevision = revision;
    // The encoded frame count at this moment is the base of the later distance, so the revision
    // has to be pushed before the frame that shows it is recorded.
    metrics.pendingRevisions.push_back({revision, metrics.encodedFrameCount});
}

// Derives the stage times from the total, so the stored stages reveal which attempt was kept: a
// total of 9'000 gives 4'500 for preparation and 2'250 for the GPU wait. Left unobserved, with the
// default hit of 0, an attempt must not count as a cache miss.
MarkupCompositionAttemptMetrics attempt(std::int64_t total, bool observed = false,
                                        std::int64_t hit = 0) {
    MarkupCompositionAttemptMetrics metrics;
    metrics.totalDurationNanoseconds = total;
    metrics.scenePreparationDurationNanoseconds = total / 2;
    metrics.gpuWaitDurationNanoseconds = total / 4;
    metrics.completionHandoffDurationNanoseconds = 7;
    metrics.surfaceCacheHit = hit;
    metrics.observedSurfaceCacheLookup = observed;
    return metrics;
}

// Compares the whole snapshot rather than single fields, so a counter that moves without markup
// fails the test as well. The 300 frames give 299 equal gaps, which leaves both interval maxima at
// exactly one frame.
TEST(MarkupRuntimeMetricsTest, ARecordingWithoutMarkupCountsOnlyDirectAppends) {
    MarkupRuntimeMetrics metrics;
    for (std::int64_t frame = 0; frame < 300; ++frame) {
        appendEmptySceneFrame(metrics, frame * frameNanoseconds, 0);
    }
    MarkupRuntimeMetricsSnapshot expected;
    expected.receivedScreenFrameCount = 300;
    expected.emptySceneDirectAppendCount = 300;
    expected.writerAppendAttemptCount = 300;
    expected.writerAppendedCount = 300;
    expected.maxReceivedFramePresentationIntervalNanoseconds = frameNanoseconds;
    expected.maxWriterAppendedFramePresentationIntervalNanoseconds = frameNanoseconds;
    EXPECT_EQ(metrics.snapshot(), expected);
}

TEST(MarkupRuntimeMetricsTest, ADropBurstSpansFromItsFirstDropToTheNextAcceptedFrame) {
    MarkupRuntimeMetrics metrics;
    metrics.recordFrameAcceptedForProcessing(at(0));
    for (std::int64_t frame = 1; frame <= 3; ++frame) {
        metrics.recordInFlightDrop(at(frame * frameNanoseconds));
    }
    // Accepting a frame closes the run: the first drop was at 33 ms and this frame is at 132 ms,
    // so the span is 99 ms. The frame accepted at 0 before the run plays no part in it.
    metrics.recordFrameAcceptedForProcessing(at(4 * frameNanoseconds));
    EXPECT_EQ(metrics.inFlightDropCount, 3);
    EXPECT_EQ(metrics.maxConsecutiveInFlightDropCount, 3);
    EXPECT_EQ(metrics.maxInFlightDropBurstPresentationSpanNanoseconds, 99'000'000);
    EXPECT_EQ(metrics.currentInFlightDropCount, 0);
    EXPECT_EQ(metrics.firstInFlightDropPresentationTime, std::nullopt);

    // A shorter second run raises neither maximum; the total goes on counting.
    metrics.recordInFlightDrop(at(5 * frameNanoseconds));
    // This run goes from 165 ms to 198 ms, a span of 33 ms with a single drop.
    metrics.recordFrameAcceptedForProcessing(at(6 * frameNanoseconds));
    EXPECT_EQ(metrics.inFlightDropCount, 4);
    EXPECT_EQ(metrics.maxConsecutiveInFlightDropCount, 3);
    EXPECT_EQ(metrics.maxInFlightDropBurstPresentationSpanNanoseconds, 99'000'000);

    // A run that began with an unusable time has no span.
    metrics.recordInFlightDrop(MediaTime::invalid());
    // This drop has a usable time but must not become the start of the run. If it did, the span to
    // the accepted frame would be 6.6 s - 3.3 s = 3.3 s and would replace the 99 ms maximum.
    metrics.recordInFlightDrop(at(100 * frameNanoseconds));
    metrics.recordFrameAcceptedForProcessing(at(200 * frameNanoseconds));
    EXPECT_EQ(metrics.maxInFlightDropBurstPresentationSpanNanoseconds, 99'000'000);
}

TEST(MarkupRuntimeMetricsTest, ARevisionShownByTheNextAppendedFrameHasDistanceOne) {
    MarkupRuntimeMetrics metrics;
    // Encodes 40 frames first, so that a distance counted from the start of the recording would
    // show up as 41 instead of 1.
    for (std::int64_t frame = 0; frame < 40; ++frame) {
        appendEmptySceneFrame(metrics, frame * frameNanoseconds, 0);
    }
    applyRevision(metrics, 5);
    // Raises the encoded count from 40 to 41, and the revision was applied at 40, so the distance
    // is 41 - 40 = 1.
    metrics.recordWriterOutcome(appendedAt(40 * frameNanoseconds), 5);
    const MarkupRuntimeMetricsSnapshot snapshot = metrics.snapshot();
    EXPECT_EQ(snapshot.revisionVisibilitySampleCount, 1);
    EXPECT_EQ(snapshot.maxRevisionVisibilityEncodedFrameDistance, 1);
    EXPECT_EQ(snapshot.pendingRevisionCount, 0);
    EXPECT_EQ(snapshot.latestAppliedRevision, 5);
}

TEST(MarkupRuntimeMetricsTest, PendingRevisionsAreSampledWhenAFrameShowsThemOrALaterOne) {
    MarkupRuntimeMetrics metrics;
    applyRevision(metrics, 2);
    applyRevision(metrics, 3);
    applyRevision(metrics, 4);
    // Frames that show nothing of the recorder's own sample nothing.
    metrics.recordWriterOutcome(appendedAt(0), std::nullopt);
    // Backpressure and failure leave the encoded count alone. They carry revision 4, which would
    // cover all three pending revisions, yet nothing was written that could show them.
    metrics.recordWriterOutcome(MP4WriterAppendOutcome::backpressure(), 4);
    metrics.recordWriterOutcome(MP4WriterAppendOutcome::failure(), 4);
    EXPECT_EQ(metrics.revisionVisibilitySampleCount, 0);

    // This is the second encoded frame, as the one without a revision counted too. Revisions 2 and
    // 3 were applied at count 0, so both are sampled with distance 2, while 4 is newer than the
    // frame and waits.
    metrics.recordWriterOutcome(appendedAt(frameNanoseconds), 3);
    EXPECT_EQ(metrics.revisionVisibilitySampleCount, 2);
    EXPECT_EQ(metrics.maxRevisionVisibilityEncodedFrameDistance, 2);
    ASSERT_EQ(metrics.pendingRevisions.size(), 1u);
    // The waiting revision keeps its original base of 0, so its distance goes on growing with each
    // encoded frame.
    EXPECT_EQ(metrics.pendingRevisions[0], (MarkupRuntimeMetrics::PendingRevision{4, 0}));
    EXPECT_EQ(metrics.snapshot().pendingRevisionCount, 1);

    // Revision 9 was never applied here, but a frame showing a later revision also shows revision
    // 4, which is sampled at 3 - 0 = 3.
    metrics.recordWriterOutcome(appendedAt(2 * frameNanoseconds), 9);
    EXPECT_EQ(metrics.revisionVisibilitySampleCount, 3);
    EXPECT_EQ(metrics.maxRevisionVisibilityEncodedFrameDistance, 3);
    EXPECT_TRUE(metrics.pendingRevisions.empty());
    // Five attempts were made: three appended, one under backpressure and one failed. Only the
    // appended ones become encoded frames.
    EXPECT_EQ(metrics.writerAppendAttemptCount, 5);
    EXPECT_EQ(metrics.writerAppendedCount, 3);
    EXPECT_EQ(metrics.writerBackpressureCount, 1);
    EXPECT_EQ(metrics.writerFailureCount, 1);
    EXPECT_EQ(metrics.encodedFrameCount, 3);
}

TEST(MarkupRuntimeMetricsTest, IntervalsSkipTimesThatGoBackOrAreUnusable) {
    MarkupRuntimeMetrics metrics;
    const std::vector<MediaTime> times = {
        at(0),
        at(33'000'000),
        at(20'000'000), // backwards: nothing changes, the previous time stays
        MediaTime::invalid(),
        MediaTime::infinity(),
        at(33'000'000), // equal: no positive interval
        at(66'000'000),
        MediaTime::make(9'000, 90'000), // 100 ms at another timescale
    };
    std::vector<std::int64_t> maxima;
    std::vector<std::int64_t> previous;
    for (const MediaTime& time : times) {
        metrics.recordWriterOutcome(MP4WriterAppendOutcome::appended(time), std::nullopt);
        maxima.push_back(metrics.maxWriterAppendedFramePresentationIntervalNanoseconds);
        // The first time in the list is usable, so the optional holds a value from the first pass
        // on. Converting to nanoseconds makes the entry with the other timescale comparable with
        // the rest.
        previous.push_back(metrics.previousWriterAppendedFramePresentationTime
                               ->convertScale(MediaTime::nanosecondScale)
                               .value);
    }
    // The maximum rises twice: to 33 ms at the second time, and to 34 ms at the last, where 100 ms
    // follows 66 ms. The step from 33 to 66 ms only equals the maximum.
    EXPECT_EQ(maxima, (std::vector<std::int64_t>{0, 33'000'000, 33'000'000, 33'000'000, 33'000'000,
                                                 33'000'000, 33'000'000, 34'000'000}));
    EXPECT_EQ(previous,
              (std::vector<std::int64_t>{0, 33'000'000, 33'000'000, 33'000'000, 33'000'000,
                                         33'000'000, 66'000'000, 100'000'000}));

    // Rounded half away from zero into nanoseconds.
    std::optional<MediaTime> last = MediaTime::make(0, 3);
    std::int64_t maximum = 0;
    // A third of a second is 333'333'333.33 ns and rounds down.
    MarkupRuntimeMetrics::updatePositiveInterval(MediaTime::make(1, 3), last, maximum);
    EXPECT_EQ(maximum, 333'333'333);
    // The previous time has moved to 1/3, so the gap is 2/3 of a second, 666'666'666.67 ns, and
    // rounds up. Had it stayed at 0, the gap would be a full second.
    MarkupRuntimeMetrics::updatePositiveInterval(MediaTime::make(3, 3), last, maximum);
    EXPECT_EQ(maximum, 666'666'667);
}

TEST(MarkupRuntimeMetricsTest, CompositionCompletionsAddUpAndKeepTheWorstAttempt) {
    MarkupRuntimeMetrics metrics;
    metrics.recordCompositionCompletion(attempt(5'000, true, 1), 3);
    metrics.recordCompositionCompletion(attempt(9'000, true, 0), 2);
    MarkupCompositionAttemptMetrics tie = attempt(9'000);
    // Marks this attempt so that it differs from the earlier one with the same total; on a tie the
    // earlier attempt has to stay the worst.
    tie.gpuWaitDurationNanoseconds = 1;
    metrics.recordCompositionCompletion(tie, std::nullopt);
    // A negative total adds nothing, so the sum is 5'000 + 9'000 + 9'000 = 23'000.
    metrics.recordCompositionCompletion(attempt(-50), 1);

    EXPECT_EQ(metrics.compositionCompletionCount, 4);
    EXPECT_EQ(metrics.compositionTotalDurationNanoseconds, 23'000);
    EXPECT_EQ(metrics.compositionMaxDurationNanoseconds, 9'000);
    EXPECT_EQ(metrics.compositionSurfaceCacheHitCount, 1);
    EXPECT_EQ(metrics.compositionSurfaceCacheMissCount, 1);
    // The highest revision is kept, so the later completions for revisions 2 and 1 do not lower
    // it.
    EXPECT_EQ(metrics.latestComposedRevision, 3);
    ASSERT_TRUE(metrics.worstCompositionAttempt);
    EXPECT_EQ(*metrics.worstCompositionAttempt, attempt(9'000, true, 0));

    const MarkupRuntimeMetricsSnapshot snapshot = metrics.snapshot();
    EXPECT_EQ(snapshot.worstCompositionTotalDurationNanoseconds, 9'000);
    EXPECT_EQ(snapshot.worstCompositionScenePreparationDurationNanoseconds, 4'500);
    EXPECT_EQ(snapshot.worstCompositionGPUWaitDurationNanoseconds, 2'250);
    EXPECT_EQ(snapshot.worstCompositionCompletionHandoffDurationNanoseconds, 7);
    EXPECT_EQ(snapshot.worstCompositionSurfaceCacheHit, 0);
}

TEST(MarkupRuntimeMetricsTest, SumsAndCountsStopAtTheLargestValue) {
    MarkupRuntimeMetrics metrics;
    metrics.recordCompositionCompletion(attempt(largest - 10), std::nullopt);
    // The plain sum of the two totals would overflow a signed 64-bit integer, which is undefined
    // behaviour, so the addition has to clamp.
    metrics.recordCompositionCompletion(attempt(largest), std::nullopt);
    EXPECT_EQ(metrics.compositionTotalDurationNanoseconds, largest);
    EXPECT_EQ(metrics.compositionMaxDurationNanoseconds, largest);

    // Set directly, because the limit cannot be reached by counting; the next attempt must leave
    // it there and not wrap.
    metrics.writerAppendAttemptCount = largest;
    metrics.recordWriterOutcome(MP4WriterAppendOutcome::failure(), std::nullopt);
    EXPECT_EQ(metrics.writerAppendAttemptCount, largest);
}

TEST(MarkupRuntimeMetricsTest, ResetForgetsEverything) {
    MarkupRuntimeMetrics metrics;
    metrics.recordCompositionCompletion(attempt(5'000, true, 1), 3);
    applyRevision(metrics, 4);
    // The frame shows revision 0, so revision 4 is still pending when reset runs.
    appendEmptySceneFrame(metrics, 0, 0);
    // Leaves a run of drops open, so reset also has a current count and a first drop time to
    // forget.
    metrics.recordInFlightDrop(at(1));
    metrics.pixelBufferPoolCreationCount = 2;
    metrics.markupApplyMaxExecutionDurationNanoseconds = 9;
    metrics.reset();

    // Covers the reported values; the checks after it look at the running state on the metrics
    // object itself, which would otherwise leak into the next recording's intervals, spans and
    // distances.
    EXPECT_EQ(metrics.snapshot(), MarkupRuntimeMetricsSnapshot{});
    EXPECT_FALSE(metrics.worstCompositionAttempt);
    EXPECT_TRUE(metrics.pendingRevisions.empty());
    EXPECT_EQ(metrics.encodedFrameCount, 0);
    EXPECT_EQ(metrics.currentInFlightDropCount, 0);
    EXPECT_FALSE(metrics.firstInFlightDropPresentationTime);
    EXPECT_FALSE(metrics.previousReceivedFramePresentationTime);
    EXPECT_FALSE(metrics.previousWriterAppendedFramePresentationTime);
}

TEST(MarkupRuntimeMetricsSnapshotTest, TheJsonObjectHoldsThe37ValuesByName) {
    MarkupRuntimeMetricsSnapshot snapshot;
    snapshot.receivedScreenFrameCount = 11;
    snapshot.worstCompositionGPUWaitDurationNanoseconds = 22;
    // This value does not fit a double exactly, so it comes back equal only if it is stored as an
    // integer.
    snapshot.markupApplyMaxExecutionDurationNanoseconds = largest;
    const Json object = snapshot.jsonObject();
    ASSERT_TRUE(object.is_object());
    // The count includes schemaVersion, so adding or removing a key has to be matched here.
    EXPECT_EQ(object.size(), 37u);
    EXPECT_EQ(object.at("schemaVersion"), 1);
    EXPECT_EQ(object.at("receivedScreenFrameCount"), 11);
    EXPECT_EQ(object.at("worstCompositionGPUWaitDurationNanoseconds"), 22);
    EXPECT_EQ(object.at("markupApplyMaxExecutionDurationNanoseconds"), largest);
    for (const auto& [key, value] : object.items()) {
        EXPECT_TRUE(value.is_number_integer()) << key;
    }
}

// A clock that moves only when told to.
struct FakeClock {
    std::uint64_t now = 1'000;
    CompositionAttemptTiming::Clock function() {
        // Captures this and reads now at each call, so later changes are seen. The FakeClock has
        // to outlive the timing object and stay at the same address.
        return [this] { return now; };
    }
};

TEST(CompositionAttemptTimingTest, EachStageRunsFromTheEndOfThePreviousOne) {
    FakeClock clock;
    CompositionAttemptTiming timing(clock.function());
    EXPECT_EQ(timing.startedAt, 1'000u);

    // Time that passes before the first stage belongs to it: it is measured from startedAt, so its
    // duration is 100 + 20 = 120.
    clock.now += 100;
    EXPECT_EQ(timing.measureScenePreparation([&] {
        clock.now += 20;
        return std::string("surface");
    }),
              "surface");
    std::vector<std::string> hooks;
    timing.measureDestinationAllocation([&] { clock.now += 5; },
                                        [&] {
                                            hooks.push_back("destinationAllocation");
                                            clock.now += 1; // the hook runs inside the stage
                                        });
    timing.measureGraphSubmission([&] { clock.now += 30; });
    // The stage is timed and its hook runs even though the work throws, and the exception still
    // reaches the caller. The int return type is spelled out because a lambda that only throws
    // would otherwise return void.
    EXPECT_THROW(timing.completeGPUWait(
                     [&]() -> int {
                         clock.now += 400;
                         throw std::runtime_error("GPU");
                     },
                     [&] { hooks.push_back("gpuWait"); }),
                 std::runtime_error);
    timing.surfaceCacheHit = 1;
    timing.observedSurfaceCacheLookup = true;

    EXPECT_EQ(timing.scenePreparationDurationNanoseconds, 120);
    EXPECT_EQ(timing.destinationAllocationDurationNanoseconds, 6);
    EXPECT_EQ(timing.graphSubmissionDurationNanoseconds, 30);
    EXPECT_EQ(timing.gpuWaitDurationNanoseconds, 400); // a failed stage is timed too
    EXPECT_EQ(timing.timedSampleCreationDurationNanoseconds, 0);
    // The boundary is the start plus all the stages: 1'000 + 120 + 6 + 30 + 400 = 1'556.
    EXPECT_EQ(timing.lastBoundaryAt, 1'556u);
    EXPECT_EQ(hooks, (std::vector<std::string>{"destinationAllocation", "gpuWait"}));

    // The total runs from startedAt to the given end, 1'600 - 1'000 = 600. The handoff time is
    // supplied by the caller and here equals the rest after the last boundary, 1'600 - 1'556 = 44.
    const MarkupCompositionAttemptMetrics metrics = timing.makeMetrics(1'600, 44);
    EXPECT_EQ(metrics, (MarkupCompositionAttemptMetrics{600, 120, 6, 30, 400, 0, 44, 1, true}));
}

TEST(CompositionAttemptTimingTest, DurationsSaturate) {
    FakeClock clock;
    CompositionAttemptTiming timing(clock.function());
    clock.now = 10; // the clock went backwards
    // The stage ends at 10 but began at 1'000. A plain unsigned subtraction would wrap to a huge
    // number, so the duration has to be 0.
    timing.measureTimedSampleCreation([] {});
    EXPECT_EQ(timing.timedSampleCreationDurationNanoseconds, 0);
    EXPECT_EQ(timing.makeMetrics(5, 0).totalDurationNanoseconds, 0);
    EXPECT_EQ(
        CompositionAttemptTiming::saturatingDuration(std::numeric_limits<std::uint64_t>::max(), 0),
        largest);
    // The subtraction comes before the clamp: the difference is exactly the largest value, whereas
    // clamping the end time first would give 5 less.
    EXPECT_EQ(
        CompositionAttemptTiming::saturatingDuration(static_cast<std::uint64_t>(largest) + 5, 5),
        largest);
    EXPECT_EQ(CompositionAttemptTiming::saturatingDuration(7, 7), 0);
}

} // namespace
} // namespace wexi
