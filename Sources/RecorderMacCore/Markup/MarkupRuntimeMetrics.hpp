#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "RecorderMacCore/Markup/MarkupCompositionAttemptMetrics.hpp"
#include "RecorderMacCore/Markup/MarkupRuntimeMetricsSnapshot.hpp"
#include "RecorderMacCore/Writers/MP4WriterAppendOutcome.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace wexi {

// What the live-markup pipeline of one screen recording did, counted on the capture queue by
// the frame processor, the compositor, the markup apply executor and the writer outcomes. The
// counters never influence what is recorded. Durations are saturating nanosecond counts.
//
// No lock: every field is read and changed on the screen controller's capture queue only.
class MarkupRuntimeMetrics {
public:
    // An applied revision not yet seen in an appended frame, with the appended-frame count at
    // the time it was applied.
    struct PendingRevision {
        std::int64_t revision = 0;
        std::int64_t encodedFrameCountAtApply = 0;
        friend bool operator==(const PendingRevision&, const PendingRevision&) = default;
    };

    MarkupRuntimeMetrics() = default;
    MarkupRuntimeMetrics(const MarkupRuntimeMetrics&) = delete;
    MarkupRuntimeMetrics& operator=(const MarkupRuntimeMetrics&) = delete;

    // Every field back to its initial value.
    void reset();
    MarkupRuntimeMetricsSnapshot snapshot() const;

    // A received frame that goes on to be processed (not dropped for a composition in flight);
    // it ends the current run of in-flight drops.
    void recordFrameAcceptedForProcessing(MediaTime presentationTime);
    void recordInFlightDrop(MediaTime presentationTime);
    void recordCompositionCompletion(const MarkupCompositionAttemptMetrics& attempt,
                                     std::optional<std::int64_t> composedRevision);
    // One frame offered to the writer by the frame processor. `visibleRevision` is the scene
    // revision the frame shows, absent when it shows no markup of the recorder's own.
    void recordWriterOutcome(const MP4WriterAppendOutcome& outcome,
                             std::optional<std::int64_t> visibleRevision);

    // Raises `maximumNanoseconds` to the positive gap from `previousPresentationTime` to
    // `presentationTime`, then remembers `presentationTime`. A time that is not valid and finite
    // changes nothing; a time not after the previous one changes nothing either, the previous
    // time included.
    static void updatePositiveInterval(MediaTime presentationTime,
                                       std::optional<MediaTime>& previousPresentationTime,
                                       std::int64_t& maximumNanoseconds);

    std::int64_t receivedScreenFrameCount = 0;
    std::int64_t emptySceneDirectAppendCount = 0;
    std::int64_t compositionStartCount = 0;
    std::int64_t compositionCompletionCount = 0;
    std::int64_t inFlightDropCount = 0;
    std::int64_t fallbackCount = 0;
    std::int64_t compositionTotalDurationNanoseconds = 0;
    std::int64_t compositionMaxDurationNanoseconds = 0;
    std::int64_t pixelBufferPoolCreationCount = 0;
    std::int64_t pixelBufferAllocationCount = 0;
    std::int64_t pixelBufferPoolExhaustionCount = 0;
    std::int64_t writerAppendAttemptCount = 0;
    std::int64_t writerAppendedCount = 0;
    std::int64_t writerBackpressureCount = 0;
    std::int64_t writerFailureCount = 0;
    std::int64_t latestAppliedRevision = 0;
    std::int64_t latestComposedRevision = 0;
    std::int64_t revisionVisibilitySampleCount = 0;
    std::int64_t maxRevisionVisibilityEncodedFrameDistance = 0;
    std::int64_t maxReceivedFramePresentationIntervalNanoseconds = 0;
    std::int64_t maxWriterAppendedFramePresentationIntervalNanoseconds = 0;
    std::int64_t maxConsecutiveInFlightDropCount = 0;
    std::int64_t maxInFlightDropBurstPresentationSpanNanoseconds = 0;
    std::int64_t compositionSurfaceCacheHitCount = 0;
    std::int64_t compositionSurfaceCacheMissCount = 0;
    std::optional<MarkupCompositionAttemptMetrics> worstCompositionAttempt;
    std::int64_t markupApplyMaxQueueWaitDurationNanoseconds = 0;
    std::int64_t markupApplyMaxExecutionDurationNanoseconds = 0;
    // Frames the writer appended through the frame processor: the clock of revision visibility.
    std::int64_t encodedFrameCount = 0;
    // Oldest first.
    std::vector<PendingRevision> pendingRevisions;
    std::optional<MediaTime> previousReceivedFramePresentationTime;
    std::optional<MediaTime> previousWriterAppendedFramePresentationTime;
    std::int64_t currentInFlightDropCount = 0;
    std::optional<MediaTime> firstInFlightDropPresentationTime;

private:
    static std::optional<std::int64_t> positiveIntervalNanoseconds(MediaTime from, MediaTime to);
};

} // namespace wexi
