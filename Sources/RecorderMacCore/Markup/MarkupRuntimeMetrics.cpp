/*
 * Gathers running counts, sums and maxima about composing markup onto frames and offering them to
 * the writer, and copies them into a snapshot on request. Most record calls only add to totals,
 * but two things carry over between calls. A run of in-flight drops is opened by the first drop
 * and closed by the next frame accepted for processing. Revisions waiting to be seen stay in a
 * list until an appended frame shows them or a newer one, and their delay is measured in appended
 * frames, not in time. Media times count toward an interval only when both ends are numeric and
 * the gap is positive.
 */
#include "RecorderMacCore/Markup/MarkupRuntimeMetrics.hpp"

#include <algorithm>
#include <limits>

namespace wexi {

namespace {

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// Counters and sums stop at the largest value instead of wrapping to a negative one.
void addSaturating(std::int64_t& total, std::int64_t amount) {
    // The room left is compared first because total + amount could itself overflow, which is
    // undefined for signed integers. With total 2 below the largest value, adding 5 gives the
    // largest value. A negative total would make the subtraction overflow, so totals must start at
    // zero and only grow.
    total = amount > largest - total ? largest : total + amount;
}

void raise(std::int64_t& maximum, std::int64_t value) {
    maximum = std::max(maximum, value);
}

} // namespace

// Copy assignment is deleted, so a fresh object cannot simply be assigned over this one. A field
// added to the class needs its own line here, or its value survives the reset.
void MarkupRuntimeMetrics::reset() {
    receivedScreenFrameCount = 0;
    emptySceneDirectAppendCount = 0;
    compositionStartCount = 0;
    compositionCompletionCount = 0;
    inFlightDropCount = 0;
    fallbackCount = 0;
    compositionTotalDurationNanoseconds = 0;
    compositionMaxDurationNanoseconds = 0;
    pixelBufferPoolCreationCount = 0;
    pixelBufferAllocationCount = 0;
    pixelBufferPoolExhaustionCount = 0;
    writerAppendAttemptCount = 0;
    writerAppendedCount = 0;
    writerBackpressureCount = 0;
    writerFailureCount = 0;
    latestAppliedRevision = 0;
    latestComposedRevision = 0;
    revisionVisibilitySampleCount = 0;
    maxRevisionVisibilityEncodedFrameDistance = 0;
    maxReceivedFramePresentationIntervalNanoseconds = 0;
    maxWriterAppendedFramePresentationIntervalNanoseconds = 0;
    maxConsecutiveInFlightDropCount = 0;
    maxInFlightDropBurstPresentationSpanNanoseconds = 0;
    compositionSurfaceCacheHitCount = 0;
    compositionSurfaceCacheMissCount = 0;
    worstCompositionAttempt.reset();
    markupApplyMaxQueueWaitDurationNanoseconds = 0;
    markupApplyMaxExecutionDurationNanoseconds = 0;
    encodedFrameCount = 0;
    pendingRevisions.clear();
    previousReceivedFramePresentationTime.reset();
    previousWriterAppendedFramePresentationTime.reset();
    currentInFlightDropCount = 0;
    firstInFlightDropPresentationTime.reset();
}

// Returns plain values, so later recording does not change a snapshot already taken. Pending
// revisions are reported only by their number, and when no composition has completed, the
// worst-attempt fields come from a default attempt. Designated initialisers must follow the order
// in which the snapshot declares its fields.
MarkupRuntimeMetricsSnapshot MarkupRuntimeMetrics::snapshot() const {
    const MarkupCompositionAttemptMetrics worst =
        worstCompositionAttempt.value_or(MarkupCompositionAttemptMetrics{});
    return MarkupRuntimeMetricsSnapshot{
        .schemaVersion = 1,
        .receivedScreenFrameCount = receivedScreenFrameCount,
        .emptySceneDirectAppendCount = emptySceneDirectAppendCount,
        .compositionStartCount = compositionStartCount,
        .compositionCompletionCount = compositionCompletionCount,
        .inFlightDropCount = inFlightDropCount,
        .fallbackCount = fallbackCount,
        .compositionTotalDurationNanoseconds = compositionTotalDurationNanoseconds,
        .compositionMaxDurationNanoseconds = compositionMaxDurationNanoseconds,
        .pixelBufferPoolCreationCount = pixelBufferPoolCreationCount,
        .pixelBufferAllocationCount = pixelBufferAllocationCount,
        .pixelBufferPoolExhaustionCount = pixelBufferPoolExhaustionCount,
        .writerAppendAttemptCount = writerAppendAttemptCount,
        .writerAppendedCount = writerAppendedCount,
        .writerBackpressureCount = writerBackpressureCount,
        .writerFailureCount = writerFailureCount,
        .latestAppliedRevision = latestAppliedRevision,
        .latestComposedRevision = latestComposedRevision,
        .revisionVisibilitySampleCount = revisionVisibilitySampleCount,
        .pendingRevisionCount = static_cast<std::int64_t>(pendingRevisions.size()),
        .maxRevisionVisibilityEncodedFrameDistance = maxRevisionVisibilityEncodedFrameDistance,
        .maxReceivedFramePresentationIntervalNanoseconds =
            maxReceivedFramePresentationIntervalNanoseconds,
        .maxWriterAppendedFramePresentationIntervalNanoseconds =
            maxWriterAppendedFramePresentationIntervalNanoseconds,
        .maxConsecutiveInFlightDropCount = maxConsecutiveInFlightDropCount,
        .maxInFlightDropBurstPresentationSpanNanoseconds =
            maxInFlightDropBurstPresentationSpanNanoseconds,
        .compositionSurfaceCacheHitCount = compositionSurfaceCacheHitCount,
        .compositionSurfaceCacheMissCount = compositionSurfaceCacheMissCount,
        .worstCompositionTotalDurationNanoseconds = worst.totalDurationNanoseconds,
        .worstCompositionScenePreparationDurationNanoseconds =
            worst.scenePreparationDurationNanoseconds,
        .worstCompositionDestinationAllocationDurationNanoseconds =
            worst.destinationAllocationDurationNanoseconds,
        .worstCompositionGraphSubmissionDurationNanoseconds =
            worst.graphSubmissionDurationNanoseconds,
        .worstCompositionGPUWaitDurationNanoseconds = worst.gpuWaitDurationNanoseconds,
        .worstCompositionTimedSampleCreationDurationNanoseconds =
            worst.timedSampleCreationDurationNanoseconds,
        .worstCompositionCompletionHandoffDurationNanoseconds =
            worst.completionHandoffDurationNanoseconds,
        .worstCompositionSurfaceCacheHit = worst.surfaceCacheHit,
        .markupApplyMaxQueueWaitDurationNanoseconds = markupApplyMaxQueueWaitDurationNanoseconds,
        .markupApplyMaxExecutionDurationNanoseconds = markupApplyMaxExecutionDurationNanoseconds,
    };
}

// The span runs from the first dropped frame to the accepted one, not to the last drop: drops at
// 100 ms and 133 ms followed by a frame accepted at 167 ms give 67 ms. A run that no accepted
// frame follows therefore adds to the drop counts but never to the span.
void MarkupRuntimeMetrics::recordFrameAcceptedForProcessing(MediaTime presentationTime) {
    if (currentInFlightDropCount <= 0) {
        return;
    }
    // The start is absent when the first drop of the run had no numeric time. The run then goes
    // unmeasured but is still closed below.
    if (firstInFlightDropPresentationTime) {
        if (const auto span =
                positiveIntervalNanoseconds(*firstInFlightDropPresentationTime, presentationTime)) {
            raise(maxInFlightDropBurstPresentationSpanNanoseconds, *span);
        }
    }
    firstInFlightDropPresentationTime.reset();
    currentInFlightDropCount = 0;
}

void MarkupRuntimeMetrics::recordInFlightDrop(MediaTime presentationTime) {
    addSaturating(inFlightDropCount, 1);
    // Must be read before the increment, after which the count is no longer zero.
    const bool firstOfRun = currentInFlightDropCount == 0;
    addSaturating(currentInFlightDropCount, 1);
    raise(maxConsecutiveInFlightDropCount, currentInFlightDropCount);
    if (firstOfRun) {
        // Later drops in the run never replace the start, even when it is absent, so a span is not
        // understated by measuring from the middle of a run.
        firstInFlightDropPresentationTime =
            presentationTime.isNumeric() ? std::optional(presentationTime) : std::nullopt;
    }
}

void MarkupRuntimeMetrics::recordCompositionCompletion(
    const MarkupCompositionAttemptMetrics& attempt, std::optional<std::int64_t> composedRevision) {
    addSaturating(compositionCompletionCount, 1);
    // A negative duration counts as zero, which keeps the sum from shrinking.
    const std::int64_t total = std::max<std::int64_t>(attempt.totalDurationNanoseconds, 0);
    addSaturating(compositionTotalDurationNanoseconds, total);
    raise(compositionMaxDurationNanoseconds, total);
    // An attempt that ended without looking at the cache is neither a hit nor a miss, so hits and
    // misses together can be fewer than completions.
    if (attempt.observedSurfaceCacheLookup) {
        addSaturating(attempt.surfaceCacheHit == 1 ? compositionSurfaceCacheHitCount
                                                   : compositionSurfaceCacheMissCount,
                      1);
    }
    // A tie keeps the earlier attempt.
    if (!worstCompositionAttempt || worstCompositionAttempt->totalDurationNanoseconds < total) {
        // The whole attempt is kept, so the stage durations in the snapshot belong to one
        // composition instead of being maxima taken from different ones.
        worstCompositionAttempt = attempt;
    }
    if (composedRevision) {
        raise(latestComposedRevision, *composedRevision);
    }
}

// Each call counts one attempt and exactly one result. Only an appended frame moves the interval
// baseline and the appended-frame count, so a frame refused at 33 ms between appends at 0 and 66
// ms leaves a measured gap of 66 ms.
void MarkupRuntimeMetrics::recordWriterOutcome(const MP4WriterAppendOutcome& outcome,
                                               std::optional<std::int64_t> visibleRevision) {
    addSaturating(writerAppendAttemptCount, 1);
    switch (outcome.kind()) {
    case MP4WriterAppendOutcome::Kind::backpressure:
        addSaturating(writerBackpressureCount, 1);
        return;
    case MP4WriterAppendOutcome::Kind::failure:
        addSaturating(writerFailureCount, 1);
        return;
    case MP4WriterAppendOutcome::Kind::appended:
        break;
    }
    updatePositiveInterval(outcome.effectivePresentationTime(),
                           previousWriterAppendedFramePresentationTime,
                           maxWriterAppendedFramePresentationIntervalNanoseconds);
    addSaturating(writerAppendedCount, 1);
    // Has to come before the distances are taken, so that the current frame is included: a
    // revision applied at count 10 and first shown by the 11th appended frame has distance 1.
    addSaturating(encodedFrameCount, 1);

    // Such a frame settles no pending revision, yet it has already advanced the count and so
    // lengthens their distance.
    if (!visibleRevision) {
        return;
    }
    // A frame showing revision 7 also settles older ones that were never shown themselves: with 5,
    // 6 and 8 pending, 5 and 6 each give a sample and 8 stays. The predicate has side effects,
    // which is sound because it is called exactly once per element.
    std::erase_if(pendingRevisions, [&](const PendingRevision& pending) {
        if (pending.revision > *visibleRevision) {
            return false;
        }
        addSaturating(revisionVisibilitySampleCount, 1);
        raise(maxRevisionVisibilityEncodedFrameDistance,
              encodedFrameCount - pending.encodedFrameCountAtApply);
        return true;
    });
}

void MarkupRuntimeMetrics::updatePositiveInterval(
    MediaTime presentationTime, std::optional<MediaTime>& previousPresentationTime,
    std::int64_t& maximumNanoseconds) {
    if (!presentationTime.isNumeric()) {
        return;
    }
    if (previousPresentationTime) {
        const auto interval =
            positiveIntervalNanoseconds(*previousPresentationTime, presentationTime);
        if (!interval) {
            // Returning here keeps the later time as the baseline. After 100 ms, a frame at 90 ms
            // is ignored and one at 130 ms gives 30 ms, not 40 ms.
            return;
        }
        raise(maximumNanoseconds, *interval);
    }
    // The first numeric time arrives here without raising the maximum, since it has nothing to be
    // measured against.
    previousPresentationTime = presentationTime;
}

// Gives the gap in whole nanoseconds, or nothing when either time is not numeric or the second is
// not later than the first. A returned value is always at least 1.
std::optional<std::int64_t> MarkupRuntimeMetrics::positiveIntervalNanoseconds(MediaTime from,
                                                                              MediaTime to) {
    if (!from.isNumeric() || !to.isNumeric()) {
        return std::nullopt;
    }
    const MediaTime difference = to - from;
    if (!difference.isNumeric() || difference <= MediaTime::zero()) {
        return std::nullopt;
    }
    const MediaTime nanoseconds = difference.convertScale(MediaTime::nanosecondScale);
    // Checked again after the change of scale, because a tiny positive gap that comes out as 0
    // nanoseconds must count as no interval.
    if (!nanoseconds.isNumeric() || nanoseconds.value <= 0) {
        return std::nullopt;
    }
    return nanoseconds.value;
}

} // namespace wexi
