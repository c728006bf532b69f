#include "RecorderMacCore/Markup/CaptureMarkupApplyExecutor.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using Outcome = CaptureMarkupApplyExecutor::Outcome<std::int64_t>;

// A clock that answers the given readings in turn: enqueue, start, end for each operation.
class ScriptedClock {
public:
    explicit ScriptedClock(std::vector<std::uint64_t> readings) : readings_(std::move(readings)) {}
    MonotonicClock function() {
        return [this] { return readings_.at(next_++); };
    }

private:
    std::vector<std::uint64_t> readings_;
    std::atomic<std::size_t> next_{0};
};

struct Ran {
    Outcome outcome;
    bool ranOnQueue = false;
};

Ran run(const CaptureMarkupApplyExecutor& executor, const std::shared_ptr<SerialQueue>& queue,
        std::function<std::int64_t()> operation) {
    std::promise<Ran> done;
    executor.enqueue<std::int64_t>(std::move(operation), [&](Outcome outcome) {
        done.set_value(Ran{std::move(outcome), queue->isCurrent()});
    });
    return done.get_future().get();
}

TEST(CaptureMarkupApplyExecutorTest, RunsOnTheQueueAndKeepsTheLongestWaitAndRun) {
    const auto queue = std::make_shared<SerialQueue>("test.capture");
    const auto metrics = std::make_shared<MarkupRuntimeMetrics>();
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    ScriptedClock clock({
        1'000, 4'000, 9'000, // waited 3 µs, ran 5 µs
        9'000, 5'000, 6'000, // the clock read earlier at the start: no wait; shorter run
        0, 2'000, 1'000,     // the run ended "before" it started: no run
        0, huge, huge,       // a wait beyond the signed range saturates
    });
    const CaptureMarkupApplyExecutor executor(queue, metrics, clock.function());

    Ran first = run(executor, queue, [] { return std::int64_t{7}; });
    EXPECT_TRUE(first.ranOnQueue);
    EXPECT_EQ(first.outcome.value, 7);
    EXPECT_EQ(metrics->markupApplyMaxQueueWaitDurationNanoseconds, 3'000);
    EXPECT_EQ(metrics->markupApplyMaxExecutionDurationNanoseconds, 5'000);

    // A failing operation hands its error over, and is timed all the same.
    Ran second = run(executor, queue, []() -> std::int64_t {
        throw MarkupSceneError(MarkupSceneError::Kind::unavailable);
    });
    EXPECT_FALSE(second.outcome.value);
    ASSERT_TRUE(second.outcome.error);
    EXPECT_THROW(std::rethrow_exception(second.outcome.error), MarkupSceneError);
    EXPECT_EQ(metrics->markupApplyMaxQueueWaitDurationNanoseconds, 3'000);
    EXPECT_EQ(metrics->markupApplyMaxExecutionDurationNanoseconds, 5'000);

    run(executor, queue, [] { return std::int64_t{0}; });
    EXPECT_EQ(metrics->markupApplyMaxExecutionDurationNanoseconds, 5'000);

    run(executor, queue, [] { return std::int64_t{0}; });
    EXPECT_EQ(metrics->markupApplyMaxQueueWaitDurationNanoseconds,
              std::numeric_limits<std::int64_t>::max());
}

TEST(CaptureMarkupApplyExecutorTest, OperationsRunInTheOrderTheyCame) {
    const auto queue = std::make_shared<SerialQueue>("test.capture");
    const auto metrics = std::make_shared<MarkupRuntimeMetrics>();
    const CaptureMarkupApplyExecutor executor(queue, metrics, [] { return std::uint64_t{0}; });
    std::vector<std::int64_t> order; // queue only
    std::promise<void> done;
    // The queue is held while they are queued, as frames hold it in a recording.
    std::promise<void> release;
    queue->async([future = release.get_future().share()] { future.wait(); });
    for (std::int64_t index = 0; index < 5; ++index) {
        executor.enqueue<std::int64_t>([index] { return index; },
                                       [&, index](Outcome outcome) {
                                           order.push_back(*outcome.value);
                                           if (index == 4)
                                               done.set_value();
                                       });
    }
    release.set_value();
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

} // namespace
} // namespace wexi
