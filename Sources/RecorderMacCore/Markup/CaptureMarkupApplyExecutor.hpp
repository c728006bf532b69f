#pragma once

#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Markup/MarkupRuntimeMetrics.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace wexi {

// Runs markup batches on the capture queue, between two frames and never while one is being
// examined, and counts how long each waited for the queue and how long it ran there.
class CaptureMarkupApplyExecutor {
public:
    // What an operation gave: its value, or the error it threw.
    template <class Result>
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr error;
    };

    // `queue` is the capture queue, the only place `metrics` is touched.
    CaptureMarkupApplyExecutor(std::shared_ptr<SerialQueue> queue,
                               std::shared_ptr<MarkupRuntimeMetrics> metrics,
                               MonotonicClock clockNanoseconds);

    // Returns at once. On the queue, later: runs `operation`, raises the metrics' longest queue
    // wait and execution, then hands the outcome to `completion`.
    template <class Result>
    void enqueue(std::function<Result()> operation,
                 std::function<void(Outcome<Result>)> completion) const {
        const std::uint64_t enqueuedAt = clockNanoseconds_();
        queue_->async([metrics = metrics_, clock = clockNanoseconds_, enqueuedAt,
                       operation = std::move(operation), completion = std::move(completion)] {
            const std::uint64_t startedAt = clock();
            Outcome<Result> outcome;
            try {
                outcome.value.emplace(operation());
            } catch (...) {
                outcome.error = std::current_exception();
            }
            const std::uint64_t endedAt = clock();
            recordTimings(*metrics, enqueuedAt, startedAt, endedAt);
            completion(std::move(outcome));
        });
    }

private:
    static void recordTimings(MarkupRuntimeMetrics& metrics, std::uint64_t enqueuedAt,
                              std::uint64_t startedAt, std::uint64_t endedAt);

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<MarkupRuntimeMetrics> metrics_;
    MonotonicClock clockNanoseconds_;
};

} // namespace wexi
