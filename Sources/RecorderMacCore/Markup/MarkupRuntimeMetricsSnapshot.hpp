/*
 * Holds the counters as plain 64-bit integers that start from fixed defaults, so a snapshot can be
 * copied, compared and turned into JSON without touching whatever did the counting. Durations,
 * intervals and spans carry their unit, nanoseconds, in the field name; the other fields are plain
 * numbers. Nothing here ties one field to another, so whoever fills a snapshot has to keep the
 * values consistent.
 */
#pragma once

#include "RecorderProtocol/JSONReader.hpp"

#include <cstdint>

namespace wexi {

// The live-markup counters of one finished screen recording. The field names are the keys of
// its exported line.
struct MarkupRuntimeMetricsSnapshot {
    // The one field that does not start at 0, so even an untouched snapshot states a version.
    std::int64_t schemaVersion = 1;
    std::int64_t receivedScreenFrameCount = 0;
    std::int64_t emptySceneDirectAppendCount = 0;
    std::int64_t compositionStartCount = 0;
    std::int64_t compositionCompletionCount = 0;
    std::int64_t inFlightDropCount = 0;
    std::int64_t fallbackCount = 0;
    // A sum over compositions, while the next field keeps a single largest value: durations of 2,
    // 5 and 3 give 10 here and 5 there.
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
    std::int64_t pendingRevisionCount = 0;
    std::int64_t maxRevisionVisibilityEncodedFrameDistance = 0;
    std::int64_t maxReceivedFramePresentationIntervalNanoseconds = 0;
    std::int64_t maxWriterAppendedFramePresentationIntervalNanoseconds = 0;
    std::int64_t maxConsecutiveInFlightDropCount = 0;
    std::int64_t maxInFlightDropBurstPresentationSpanNanoseconds = 0;
    std::int64_t compositionSurfaceCacheHitCount = 0;
    std::int64_t compositionSurfaceCacheMissCount = 0;
    std::int64_t worstCompositionTotalDurationNanoseconds = 0;
    std::int64_t worstCompositionScenePreparationDurationNanoseconds = 0;
    std::int64_t worstCompositionDestinationAllocationDurationNanoseconds = 0;
    std::int64_t worstCompositionGraphSubmissionDurationNanoseconds = 0;
    std::int64_t worstCompositionGPUWaitDurationNanoseconds = 0;
    std::int64_t worstCompositionTimedSampleCreationDurationNanoseconds = 0;
    std::int64_t worstCompositionCompletionHandoffDurationNanoseconds = 0;
    std::int64_t worstCompositionSurfaceCacheHit = 0;
    std::int64_t markupApplyMaxQueueWaitDurationNanoseconds = 0;
    std::int64_t markupApplyMaxExecutionDurationNanoseconds = 0;

    // The 37 values as a JSON object keyed by their names (an nlohmann object keeps its keys
    // sorted).
    Json jsonObject() const;

    // Compares each field, the version included. A field added to the struct joins the comparison
    // by itself.
    friend bool operator==(const MarkupRuntimeMetricsSnapshot&,
                           const MarkupRuntimeMetricsSnapshot&) = default;
};

} // namespace wexi
