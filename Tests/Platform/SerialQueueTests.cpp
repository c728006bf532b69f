#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/SerialQueue.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;

// Waits for everything queued so far on the queue to have run.
void drain(SerialQueue& queue) {
    queue.sync([] {});
}

TEST(SerialQueue, LabelsCarryTheReverseDnsPrefix) {
    EXPECT_EQ(serialQueueLabel(QueueLabelSuffix::capture), "com.wexi.recorder.capture");
    SerialQueue queue(serialQueueLabel(QueueLabelSuffix::microphonePreview));
    EXPECT_EQ(queue.label(), "com.wexi.recorder.microphone-preview");
}

TEST(SerialQueue, RunsWorkInOrderOnItsOwnThread) {
    SerialQueue queue("test.order");
    std::vector<int> seen;
    std::vector<bool> onQueue;
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            seen.push_back(i);
            onQueue.push_back(queue.isCurrent());
        });
    }
    drain(queue);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(std::count(onQueue.begin(), onQueue.end(), true), 200);
    EXPECT_FALSE(queue.isCurrent());

    SerialQueue other("test.other");
    EXPECT_FALSE(other.sync([&] { return queue.isCurrent(); }));
}

TEST(SerialQueue, WorkFromManyThreadsNeverOverlapsAndKeepsEachSendersOrder) {
    SerialQueue queue("test.threads");
    constexpr int senders = 4, perSender = 500;
    int inside = 0, maxInside = 0; // touched only on the queue
    std::vector<std::vector<int>> perThread(senders);
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perSender; ++i) {
                queue.async([&, t, i] {
                    maxInside = std::max(maxInside, ++inside);
                    perThread[static_cast<std::size_t>(t)].push_back(i);
                    --inside;
                });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    drain(queue);
    EXPECT_EQ(maxInside, 1);
    for (const auto& order : perThread) {
        ASSERT_EQ(order.size(), static_cast<std::size_t>(perSender));
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
}

TEST(SerialQueue, SyncReturnsTheResultOrTheErrorAndRefusesItsOwnQueue) {
    SerialQueue queue("test.sync");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);

    std::promise<bool> refused;
    queue.async([&] {
        try {
            queue.sync([] {});
            refused.set_value(false);
        } catch (const std::logic_error&) {
            refused.set_value(true);
        }
    });
    EXPECT_TRUE(refused.get_future().get());
}

// Work that must run on a component's queue and runs elsewhere ends the process, whichever
// other thread it runs on.
TEST(SerialQueueDeathTest, TheSequenceCheckerPassesOnItsQueueAndStopsAnywhereElse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SerialQueue queue(serialQueueLabel("test.checked"));
    SerialQueue other(serialQueueLabel("test.other"));
    const SequenceChecker checker(queue);
    queue.sync([&] { checker.assertOnQueue(); });
    EXPECT_DEATH(checker.assertOnQueue(), "");
    EXPECT_DEATH(other.sync([&] { checker.assertOnQueue(); }), "");
}

TEST(SerialQueue, FailingWorkDoesNotStopTheQueue) {
    SerialQueue queue("test.failing");
    queue.async([] { throw std::runtime_error("lost"); });
    queue.async([] { throw 7; });
    EXPECT_EQ(queue.sync([] { return 1; }), 1);
}

TEST(SerialQueue, DelayedWorkRunsByDeadlineAndCancelledWorkNever) {
    SerialQueue queue("test.delayed");
    std::vector<char> seen; // touched only on the queue
    std::promise<void> done;
    // Scheduled first but due last by far: only the deadlines decide. The rest is scheduled in
    // the order of its deadlines, so a slow test machine cannot reorder it.
    const auto late = queue.asyncAfter(10s, [&] { seen.push_back('l'); });
    queue.asyncAfter(-5s, [&] { seen.push_back('a'); });
    const auto cancelled = queue.asyncAfter(20ms, [&] { seen.push_back('x'); });
    queue.asyncAfter(50ms, [&] { seen.push_back('b'); });
    queue.asyncAfter(std::chrono::nanoseconds::max(), [&] { seen.push_back('y'); });
    queue.scheduleRepeating(std::chrono::nanoseconds::max(), [&] { seen.push_back('z'); });
    queue.asyncAfter(100ms, [&] {
        seen.push_back('c');
        done.set_value();
    });
    cancelled.cancel();
    EXPECT_TRUE(cancelled.isCancelled());
    done.get_future().get();
    late.cancel();
    EXPECT_EQ(queue.sync([&] { return std::string(seen.begin(), seen.end()); }), "abc");
}

TEST(SerialQueue, RepeatingWorkStopsWhenCancelledFromItsOwnTick) {
    SerialQueue queue("test.repeat");
    int ticks = 0; // touched only on the queue
    SerialQueue::Cancellation timer;
    std::promise<void> armed;
    std::shared_future<void> armedFuture = armed.get_future().share();
    std::promise<void> third;
    timer = queue.scheduleRepeating(2ms, [&, armedFuture] {
        armedFuture.wait(); // `timer` is assigned before the first tick reads it
        if (++ticks == 3) {
            timer.cancel();
            third.set_value();
        }
    });
    armed.set_value();
    third.get_future().get();
    // Give a tick that was wrongly kept a few intervals to show up.
    std::promise<void> later;
    queue.asyncAfter(20ms, [&] { later.set_value(); });
    later.get_future().get();
    EXPECT_EQ(queue.sync([&] { return ticks; }), 3);
    EXPECT_THROW(queue.scheduleRepeating(0ns, [] {}), std::invalid_argument);
}

TEST(SerialQueue, OnAManualClockTimersRunWhenTheClockPassesTheirDeadlineAndNotBefore) {
    const auto clock = std::make_shared<ManualQueueClock>();
    SerialQueue queue("test.manual", clock);
    SerialQueue other("test.manual-other", clock);
    const auto start = clock->now();
    std::vector<std::string> seen; // touched only on `queue`
    std::vector<std::chrono::nanoseconds> tickTimes;
    std::atomic<int> relayed{0};
    queue.asyncAfter(1s, [&] { seen.push_back("once"); });
    const auto ticks = queue.scheduleRepeating(250ms, [&] {
        tickTimes.push_back(clock->now() - start);
        // Work a tick hands to another queue of the clock has run when advance() returns.
        other.async([&] { ++relayed; });
    });
    const auto snapshot = [&] { return queue.sync([&] { return seen; }); };

    clock->advance(999ms);
    EXPECT_TRUE(snapshot().empty());
    EXPECT_EQ(relayed.load(), 3);
    clock->advance(1ms);
    EXPECT_EQ(snapshot(), std::vector<std::string>{"once"});
    // A long step runs every tick in it, each at its own time, not one late tick.
    clock->advance(10s);
    ticks.cancel();
    clock->advance(10s);
    const auto times = queue.sync([&] { return tickTimes; });
    ASSERT_EQ(times.size(), 44u);
    for (std::size_t index = 0; index < times.size(); ++index)
        EXPECT_EQ(times[index], 250ms * static_cast<int>(index + 1));
    EXPECT_EQ(relayed.load(), 44);
    EXPECT_EQ(clock->now() - start, 21s);
    // Its monotonic reading, for components that stamp times beside their queue, agrees.
    EXPECT_EQ(static_cast<std::int64_t>(clock->monotonicNanoseconds()),
              std::chrono::nanoseconds(clock->now().time_since_epoch()).count());
}

TEST(SerialQueue, DestructionRunsQueuedWorkAndReleasesPendingTimers) {
    int ran = 0;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    {
        SerialQueue queue("test.destroy");
        queue.async([] { std::this_thread::sleep_for(5ms); });
        for (int i = 0; i < 100; ++i)
            queue.async([&] { ++ran; });
        queue.asyncAfter(1h, [captured] {});
        queue.scheduleRepeating(1h, [captured] {});
        captured.reset();
    }
    EXPECT_EQ(ran, 100);
    EXPECT_TRUE(watch.expired());
}

TEST(SerialQueue, LastOwnerMayLetGoFromTheQueuesOwnWork) {
    auto holder = std::make_shared<SerialQueue>("test.self");
    std::promise<void> bothQueued, after;
    holder->async([&holder, queued = bothQueued.get_future().share()] {
        queued.wait();
        holder.reset();
    });
    holder->async([&after] { after.set_value(); });
    bothQueued.set_value();
    after.get_future().get(); // work queued before the release still runs
    EXPECT_EQ(holder, nullptr);
}

} // namespace
} // namespace wexi
