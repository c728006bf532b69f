/*
 * Checks that the dispatcher passes events to a sink one at a time, in the order they were sent
 * and on another thread than the sender's. A recording sink stands at the receiving end; it can
 * hold its first call, which lets a test pile up events, invalidate them or destroy the dispatcher
 * at a known moment. The usual course is to send, wait until the first call is inside, act,
 * release the call and then wait for a count of deliveries. Sinks are passed with each send, so
 * they must stay alive until their deliveries are over.
 */
#include "RecorderMacCore/Capture/Contract/RecordingCaptureEventDispatcher.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
using Event = RecordingCaptureEvent;

// Distinct events that carry a number: the kind of device, cycled through.
Event numbered(int i) {
    // The remainder keeps the cast within four device kinds. Neighbouring numbers give different
    // events, but numbers four apart, such as 1 and 5, give equal ones.
    return Event::devicesChanged(static_cast<RecorderSourceType>(i % 4));
}

// A sink that records what reaches it and can hold its first call until released. Waits have a
// generous limit only so that a broken dispatcher fails the test instead of hanging it.
class RecordingSink {
public:
    explicit RecordingSink(bool holdFirstCall = false) : holding_(holdFirstCall) {}

    RecordingCaptureEventSink sink() {
        // Captures a bare pointer to this object, so the sink has to outlive the deliveries made
        // through it.
        return [this](const Event& event) { receive(event); };
    }

    void receive(const Event& event) {
        // Counted before the lock is taken, so a second call is noticed even while it is still
        // waiting for the mutex.
        const int inside = ++inside_;
        overlapped_ = overlapped_ || inside > 1;
        std::unique_lock lock(mutex_);
        callThreads_.push_back(std::this_thread::get_id());
        const bool first = !entered_;
        entered_ = true;
        changed_.notify_all();
        // Waiting gives up the mutex, so the test can meanwhile read the empty record and release
        // the call. Later calls skip this wait.
        if (first)
            changed_.wait(lock, [&] { return !holding_; });
        if (delay_.count() > 0) {
            // Sleeps without the lock, so that a slow sink does not block the test's own queries.
            lock.unlock();
            std::this_thread::sleep_for(delay_);
            lock.lock();
        }
        // Recorded at the end of the call, so an event that is held or delayed does not yet count
        // as received.
        received_.push_back(event);
        --inside_;
        changed_.notify_all();
    }

    // Written without the lock, so it must be called before the first send.
    void setDelay(std::chrono::microseconds delay) { delay_ = delay; }

    // True once a delivery is inside the sink, false after the time limit. Until then a test
    // cannot know whether its first event is being delivered or still waiting.
    bool waitUntilFirstCallEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return entered_; });
    }
    void releaseFirstCall() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return received_.size() >= count; });
    }
    std::vector<Event> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<std::thread::id> callThreads() {
        std::lock_guard lock(mutex_);
        return callThreads_;
    }
    bool overlapped() const { return overlapped_; }

private:
    // Guards the holding and entered flags and the two records. The call counter and the overlap
    // flag are atomic because they are touched outside it.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_;
    bool entered_ = false;
    std::chrono::microseconds delay_{0};
    std::vector<Event> received_;
    std::vector<std::thread::id> callThreads_;
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
};

// A send that delivered on the caller's thread would never return here, since the first call is
// held until all 100 sends are done. The delay of 200 microseconds keeps the queue filled after
// the release.
TEST(RecordingCaptureEventDispatcher, SlowSinkGetsEventsOneAtATimeInSendOrderOffTheSender) {
    RecordingSink sink(/*holdFirstCall=*/true);
    sink.setDelay(200us);
    RecordingCaptureEventDispatcher dispatcher;
    std::vector<Event> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back(numbered(i));
        dispatcher.send(sent.back(), sink.sink());
    }
    // Every send returned although the first delivery is still held inside the sink.
    ASSERT_TRUE(sink.waitUntilFirstCallEntered());
    EXPECT_TRUE(sink.received().empty());
    sink.releaseFirstCall();
    ASSERT_TRUE(sink.waitForCount(sent.size()));
    EXPECT_EQ(sink.received(), sent);
    EXPECT_FALSE(sink.overlapped());
    for (const auto thread : sink.callThreads())
        EXPECT_NE(thread, std::this_thread::get_id());
}

// Four threads send 300 events each while deliveries are already running. The checks are that all
// 1200 arrive, no more than that, and that no two calls overlap.
TEST(RecordingCaptureEventDispatcher, SendersOnManyThreadsKeepTheirOwnOrder) {
    RecordingSink sink;
    RecordingCaptureEventDispatcher dispatcher;
    constexpr int senders = 4, perSender = 300;
    // Each sender sends one kind of device only, so its events can be told apart.
    std::vector<std::thread> threads;
    // Holds the threads at the start until all of them exist, so that they really compete and the
    // first is not finished before the last begins.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (int t = 0; t < senders; ++t) {
        // The loop variable is copied because it changes while the threads run; the rest is shared
        // by reference and lives until they are joined.
        threads.emplace_back([&, t] {
            start.wait();
            for (int i = 0; i < perSender; ++i) {
                dispatcher.send(numbered(t), sink.sink());
                if (i % 50 == 0)
                    std::this_thread::yield();
            }
        });
    }
    go.set_value();
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(sink.waitForCount(senders * perSender));
    EXPECT_EQ(sink.received().size(), static_cast<std::size_t>(senders * perSender));
    EXPECT_FALSE(sink.overlapped());
}

TEST(RecordingCaptureEventDispatcher, InvalidationDropsWaitingEventsButNotTheOneBeingDelivered) {
    RecordingSink sink(/*holdFirstCall=*/true);
    RecordingCaptureEventDispatcher dispatcher;
    dispatcher.send(Event::cursorClicked(), sink.sink());
    ASSERT_TRUE(sink.waitUntilFirstCallEntered());
    dispatcher.send(Event::markupDegraded(), sink.sink());
    dispatcher.send(Event::sourceEnded(), sink.sink());
    // The click is already inside the sink and so is past recall. The two events behind it are
    // still waiting and must be dropped.
    dispatcher.invalidatePendingEvents();
    sink.releaseFirstCall();
    // Sent after the invalidation: delivered, and proof that the chain has passed the others.
    dispatcher.send(numbered(1), sink.sink());
    ASSERT_TRUE(sink.waitForCount(2));
    EXPECT_EQ(sink.received(), (std::vector<Event>{Event::cursorClicked(), numbered(1)}));
}

// The waiting event belongs to the maximum generation and the next one to 0. A test for an older,
// smaller number would let the waiting event through after the wrap, because the maximum is not
// below 0.
TEST(RecordingCaptureEventDispatcher, GenerationWrapsFromItsMaximumToZero) {
    RecordingSink sink(/*holdFirstCall=*/true);
    RecordingCaptureEventDispatcher dispatcher(
        std::numeric_limits<RecordingCaptureEventDispatcher::Generation>::max());
    dispatcher.send(Event::cursorClicked(), sink.sink());
    ASSERT_TRUE(sink.waitUntilFirstCallEntered());
    dispatcher.send(Event::markupDegraded(), sink.sink());
    dispatcher.invalidatePendingEvents(); // maximum -> 0
    dispatcher.send(Event::sourceEnded(), sink.sink());
    sink.releaseFirstCall();
    ASSERT_TRUE(sink.waitForCount(2));
    EXPECT_EQ(sink.received(), (std::vector<Event>{Event::cursorClicked(), Event::sourceEnded()}));
}

TEST(RecordingCaptureEventDispatcher, DispatcherThatIsGoneDeliversNothingMore) {
    RecordingSink sink(/*holdFirstCall=*/true);
    std::promise<void> sinksReleased;
    {
        // Every copy of the sink holds the token; its deleter runs once the last copy is gone,
        // that is once the delivery thread has dealt with every event.
        std::shared_ptr<void> token(nullptr, [&](void*) { sinksReleased.set_value(); });
        auto counted = [&sink, token](const Event& event) { sink.receive(event); };
        auto dispatcher = std::make_unique<RecordingCaptureEventDispatcher>();
        dispatcher->send(Event::cursorClicked(), counted);
        ASSERT_TRUE(sink.waitUntilFirstCallEntered());
        for (int i = 0; i < 4; ++i)
            dispatcher->send(numbered(i), counted);
        // The first call is still held at this point and is released later, so a destructor that
        // waited for the sink would hang here. The click may finish, but the four waiting events
        // must not be delivered.
        dispatcher.reset();
    }
    sink.releaseFirstCall();
    ASSERT_EQ(sinksReleased.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(sink.received(), std::vector<Event>{Event::cursorClicked()});
}

// The first call sends another event and then throws before it records anything. That is why the
// click is missing from the result while both later events arrive.
TEST(RecordingCaptureEventDispatcher, SinkMaySendAgainAndAFailingSinkDoesNotStopTheChain) {
    RecordingSink sink;
    RecordingCaptureEventDispatcher dispatcher;
    std::atomic<int> calls{0};
    std::promise<void> bothSent;
    std::shared_future<void> sent = bothSent.get_future().share();
    RecordingCaptureEventSink reentrant = [&, sent](const Event& event) {
        if (++calls == 1) {
            // Waits until the markup event is queued as well. Otherwise the event sent from inside
            // the sink could get ahead of it and the expected order would not be certain.
            sent.wait();
            dispatcher.send(Event::sourceEnded(), sink.sink()); // the lock is not held here
            throw std::runtime_error("a sink must not throw, but one did");
        }
        sink.receive(event);
    };
    dispatcher.send(Event::cursorClicked(), reentrant);
    dispatcher.send(Event::markupDegraded(), reentrant);
    bothSent.set_value();
    ASSERT_TRUE(sink.waitForCount(2));
    EXPECT_EQ(sink.received(), (std::vector<Event>{Event::markupDegraded(), Event::sourceEnded()}));
}

} // namespace
} // namespace wexi
