/*
 * Turns clock readings at stage boundaries into the durations of one attempt. The constructor sets
 * the first boundary, the header's measure calls endStage after each step whether it returned or
 * threw, and makeMetrics copies the fields out with a total. Stages must run one after another,
 * since they share lastBoundaryAt.
 */
#include "RecorderMacCore/Markup/CompositionAttemptTiming.hpp"

#include <limits>

namespace wexi {

CompositionAttemptTiming::CompositionAttemptTiming(Clock clock)
    : clockNanoseconds(std::move(clock)) {
    startedAt = clockNanoseconds();
    // The first stage counts from here, so it includes any time before its step begins.
    lastBoundaryAt = startedAt;
}

MarkupCompositionAttemptMetrics
CompositionAttemptTiming::makeMetrics(std::uint64_t completedAt,
                                      std::int64_t handoffDurationNanoseconds) const {
    return MarkupCompositionAttemptMetrics{
        .totalDurationNanoseconds = saturatingDuration(completedAt, startedAt),
        .scenePreparationDurationNanoseconds = scenePreparationDurationNanoseconds,
        .destinationAllocationDurationNanoseconds = destinationAllocationDurationNanoseconds,
        .graphSubmissionDurationNanoseconds = graphSubmissionDurationNanoseconds,
        .gpuWaitDurationNanoseconds = gpuWaitDurationNanoseconds,
        .timedSampleCreationDurationNanoseconds = timedSampleCreationDurationNanoseconds,
        .completionHandoffDurationNanoseconds = handoffDurationNanoseconds,
        .surfaceCacheHit = surfaceCacheHit,
        .observedSurfaceCacheLookup = observedSurfaceCacheLookup,
    };
}

std::int64_t CompositionAttemptTiming::saturatingDuration(std::uint64_t later,
                                                          std::uint64_t earlier) noexcept {
    // Tested before subtracting, because an unsigned 5 − 8 would wrap to a huge number.
    if (later <= earlier) {
        return 0;
    }
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t difference = later - earlier;
    return static_cast<std::int64_t>(difference < largest ? difference : largest);
}

void CompositionAttemptTiming::endStage(std::int64_t& field, const StageBoundary& stageBoundary) {
    if (stageBoundary) {
        stageBoundary();
    }
    // Read after stageBoundary, so its time belongs to this stage. With the last boundary at 100
    // and now at 130, the field becomes 30 and the next stage starts at 130.
    const std::uint64_t now = clockNanoseconds();
    field = saturatingDuration(now, lastBoundaryAt);
    lastBoundaryAt = now;
}

} // namespace wexi
