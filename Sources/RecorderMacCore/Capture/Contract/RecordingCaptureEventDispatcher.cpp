#include "RecorderMacCore/Capture/Contract/RecordingCaptureEventDispatcher.hpp"

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace wexi {

// The state the dispatcher shares with its delivery thread. Only one delivery thread runs at a
// time (`delivering`), so events leave in the order they were queued; it ends when the queue is
// empty and the next send starts another.
struct RecordingCaptureEventDispatcher::Chain {
    struct Pending {
        RecordingCaptureEvent event;
        RecordingCaptureEventSink sink;
        Generation generation;
    };

    std::mutex lock;
    Generation generation;
    std::deque<Pending> pending;
    bool delivering = false;
    bool dispatcherGone = false;

    explicit Chain(Generation initial) : generation(initial) {}

    static void deliver(const std::shared_ptr<Chain>& chain) {
        for (;;) {
            std::unique_lock guard(chain->lock);
            if (chain->dispatcherGone || chain->pending.empty()) {
                std::deque<Pending> dropped = std::exchange(chain->pending, {});
                chain->delivering = false;
                guard.unlock();
                return; // the dropped sinks are released here, outside the lock
            }
            Pending next = std::move(chain->pending.front());
            chain->pending.pop_front();
            // Compared once, just before the call: a call that has begun is never cut short.
            const bool current = next.generation == chain->generation;
            guard.unlock();
            if (current && next.sink) {
                try {
                    next.sink(next.event);
                } catch (...) {
                    // A sink cannot fail; one that throws anyway must not end the deliveries.
                }
            }
        }
    }
};

RecordingCaptureEventDispatcher::RecordingCaptureEventDispatcher(Generation initialGeneration)
    : chain_(std::make_shared<Chain>(initialGeneration)) {}

RecordingCaptureEventDispatcher::~RecordingCaptureEventDispatcher() {
    std::deque<Chain::Pending> dropped; // released after the lock, like every sink
    std::lock_guard guard(chain_->lock);
    chain_->dispatcherGone = true;
    // A delivery thread that is running drops the rest itself; otherwise nothing else will.
    if (!chain_->delivering)
        dropped = std::exchange(chain_->pending, {});
}

void RecordingCaptureEventDispatcher::send(RecordingCaptureEvent event,
                                           RecordingCaptureEventSink sink) {
    bool startDelivery = false;
    {
        std::lock_guard guard(chain_->lock);
        chain_->pending.push_back({std::move(event), std::move(sink), chain_->generation});
        startDelivery = !std::exchange(chain_->delivering, true);
    }
    if (!startDelivery)
        return;
    try {
        std::thread([chain = chain_] { Chain::deliver(chain); }).detach();
    } catch (const std::system_error&) {
        // No thread now: the events stay queued and the next send tries again.
        std::lock_guard guard(chain_->lock);
        chain_->delivering = false;
    }
}

void RecordingCaptureEventDispatcher::invalidatePendingEvents() {
    std::lock_guard guard(chain_->lock);
    ++chain_->generation; // unsigned: wraps from its maximum to 0
}

} // namespace wexi
