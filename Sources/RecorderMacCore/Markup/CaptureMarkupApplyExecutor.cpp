/*
 * Checks what the executor is built from and folds each batch's timings into the metrics. The
 * header's enqueue reads the clock on the calling thread, then on the queue before and after the
 * operation, and passes the three readings to recordTimings before the completion runs.
 */
#include "RecorderMacCore/Markup/CaptureMarkupApplyExecutor.hpp"

#include "RecorderMacCore/Markup/CompositionAttemptTiming.hpp"

#include <algorithm>
#include <stdexcept>

namespace wexi {

CaptureMarkupApplyExecutor::CaptureMarkupApplyExecutor(
    std::shared_ptr<SerialQueue> queue, std::shared_ptr<MarkupRuntimeMetrics> metrics,
    MonotonicClock clockNanoseconds)
    : queue_(std::move(queue)), metrics_(std::move(metrics)),
      clockNanoseconds_(std::move(clockNanoseconds)) {
    // The members are tested because the parameters have already been moved from. enqueue uses all
    // three without checking them again.
    if (!queue_ || !metrics_ || !clockNanoseconds_) {
        throw std::invalid_argument("a markup apply executor needs a queue, metrics and a clock");
    }
}

void CaptureMarkupApplyExecutor::recordTimings(MarkupRuntimeMetrics& metrics,
                                               std::uint64_t enqueuedAt, std::uint64_t startedAt,
                                               std::uint64_t endedAt) {
    // Only the longest is kept: waits of 2 ms, 5 ms and 3 ms leave 5 ms.
    metrics.markupApplyMaxQueueWaitDurationNanoseconds =
        std::max(metrics.markupApplyMaxQueueWaitDurationNanoseconds,
                 CompositionAttemptTiming::saturatingDuration(startedAt, enqueuedAt));
    metrics.markupApplyMaxExecutionDurationNanoseconds =
        std::max(metrics.markupApplyMaxExecutionDurationNanoseconds,
                 CompositionAttemptTiming::saturatingDuration(endedAt, startedAt));
}

} // namespace wexi
