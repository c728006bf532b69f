#pragma once

#include <cstdint>

namespace wexi {

// The stage timings of one composition attempt, as its stopwatch measured them.
struct MarkupCompositionAttemptMetrics {
    std::int64_t totalDurationNanoseconds = 0;
    std::int64_t scenePreparationDurationNanoseconds = 0;
    std::int64_t destinationAllocationDurationNanoseconds = 0;
    std::int64_t graphSubmissionDurationNanoseconds = 0;
    std::int64_t gpuWaitDurationNanoseconds = 0;
    std::int64_t timedSampleCreationDurationNanoseconds = 0;
    std::int64_t completionHandoffDurationNanoseconds = 0;
    // 1 when the markup bitmap came from the renderer's cache, else 0.
    std::int64_t surfaceCacheHit = 0;
    bool observedSurfaceCacheLookup = false;

    friend bool operator==(const MarkupCompositionAttemptMetrics&,
                           const MarkupCompositionAttemptMetrics&) = default;
};

} // namespace wexi
