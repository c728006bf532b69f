#pragma once

#include "RecorderMacCore/Markup/MarkupCompositionAttemptMetrics.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace wexi {

// The stopwatch of one composition attempt. Each stage is timed from the end of the previous
// one, failed stages included, so the stage fields add up to the time the attempt has taken.
//
// Used by one queue at a time: the capture queue until the composition is submitted, the
// completion queue while it waits for the GPU, the capture queue again after the hand-back.
class CompositionAttemptTiming {
public:
    using Clock = std::function<std::uint64_t()>;
    // Called after a stage's step and before its end is read off the clock.
    using StageBoundary = std::function<void()>;

    // Reads the clock once: the attempt starts now.
    explicit CompositionAttemptTiming(Clock clockNanoseconds);

    // Each runs `step`, then `stageBoundary` when given, then stores the time since the last
    // boundary in its stage's field; the step's result is returned or its error passed on.
    template <class Step>
    auto measureScenePreparation(Step&& step, const StageBoundary& stageBoundary = {}) {
        return measure(scenePreparationDurationNanoseconds, std::forward<Step>(step),
                       stageBoundary);
    }
    template <class Step>
    auto measureDestinationAllocation(Step&& step, const StageBoundary& stageBoundary = {}) {
        return measure(destinationAllocationDurationNanoseconds, std::forward<Step>(step),
                       stageBoundary);
    }
    template <class Step>
    auto measureGraphSubmission(Step&& step, const StageBoundary& stageBoundary = {}) {
        return measure(graphSubmissionDurationNanoseconds, std::forward<Step>(step), stageBoundary);
    }
    template <class Step>
    auto completeGPUWait(Step&& step, const StageBoundary& stageBoundary = {}) {
        return measure(gpuWaitDurationNanoseconds, std::forward<Step>(step), stageBoundary);
    }
    template <class Step>
    auto measureTimedSampleCreation(Step&& step, const StageBoundary& stageBoundary = {}) {
        return measure(timedSampleCreationDurationNanoseconds, std::forward<Step>(step),
                       stageBoundary);
    }

    // The attempt's record, its total running from the start to `completedAt`.
    MarkupCompositionAttemptMetrics makeMetrics(std::uint64_t completedAt,
                                                std::int64_t handoffDurationNanoseconds) const;

    // `later` − `earlier` in nanoseconds: 0 when the clock went backwards, and at most the
    // largest signed 64-bit value.
    static std::int64_t saturatingDuration(std::uint64_t later, std::uint64_t earlier) noexcept;

    Clock clockNanoseconds;
    std::uint64_t startedAt = 0;
    std::uint64_t lastBoundaryAt = 0;
    std::int64_t scenePreparationDurationNanoseconds = 0;
    std::int64_t destinationAllocationDurationNanoseconds = 0;
    std::int64_t graphSubmissionDurationNanoseconds = 0;
    std::int64_t gpuWaitDurationNanoseconds = 0;
    std::int64_t timedSampleCreationDurationNanoseconds = 0;
    // Set by the renderer's cache-lookup callback: 1 on a hit, 0 on a miss.
    std::int64_t surfaceCacheHit = 0;
    bool observedSurfaceCacheLookup = false;

private:
    template <class Step>
    auto measure(std::int64_t& field, Step&& step, const StageBoundary& stageBoundary) {
        using Result = std::invoke_result_t<Step>;
        if constexpr (std::is_void_v<Result>) {
            try {
                std::forward<Step>(step)();
            } catch (...) {
                endStage(field, stageBoundary);
                throw;
            }
            endStage(field, stageBoundary);
        } else {
            std::optional<Result> result;
            try {
                result.emplace(std::forward<Step>(step)());
            } catch (...) {
                endStage(field, stageBoundary);
                throw;
            }
            endStage(field, stageBoundary);
            return std::move(*result);
        }
    }

    void endStage(std::int64_t& field, const StageBoundary& stageBoundary);
};

} // namespace wexi
