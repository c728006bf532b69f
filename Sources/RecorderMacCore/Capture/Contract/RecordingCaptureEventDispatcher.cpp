#include "RecorderMacCore/Capture/Contract/RecordingCaptureEventDispatcher.hpp"

#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"

#include <utility>

namespace wexi {

namespace {

constexpr std::string_view deliveryQueueSuffix = "recorder.capture-events";

} // namespace

// The state the dispatcher shares with the deliveries queued on its queue. The queue belongs
// here, not to the dispatcher, so that a dispatcher destroyed while a sink runs does not wait for
// that sink: the last delivery to finish releases the queue from its own thread.
struct RecordingCaptureEventDispatcher::Chain {
    explicit Chain(Generation initial)
        : generation(initial),
          queue(std::make_shared<SerialQueue>(serialQueueLabel(deliveryQueueSuffix))) {}

    // Whether an event sent in `sent` may still reach its sink. Asked once, just before the
    // call: a call that has begun is never cut short.
    bool admits(Generation sent) {
        const MutexLock guard(lock);
        return !dispatcherGone && sent == generation;
    }

    Mutex lock;
    Generation generation WEXI_GUARDED_BY(lock);
    bool dispatcherGone WEXI_GUARDED_BY(lock) = false;
    const std::shared_ptr<SerialQueue> queue;
};

RecordingCaptureEventDispatcher::RecordingCaptureEventDispatcher(Generation initialGeneration)
    : chain_(std::make_shared<Chain>(initialGeneration)) {}

RecordingCaptureEventDispatcher::~RecordingCaptureEventDispatcher() {
    // Deliveries still queued find the dispatcher gone and drop their events; each releases its
    // sink on the delivery thread, where no lock is held.
    const MutexLock guard(chain_->lock);
    chain_->dispatcherGone = true;
}

void RecordingCaptureEventDispatcher::send(RecordingCaptureEvent event,
                                           RecordingCaptureEventSink sink) {
    Generation sent = 0;
    {
        const MutexLock guard(chain_->lock);
        sent = chain_->generation;
    }
    // One queue delivers in the order of the sends; the sender never waits for a sink.
    chain_->queue->async([chain = chain_, event = std::move(event), sink = std::move(sink), sent] {
        if (!sink || !chain->admits(sent)) {
            return;
        }
        try {
            sink(event);
        } catch (...) {
            // A sink cannot fail; one that throws anyway must not end the deliveries.
        }
    });
}

void RecordingCaptureEventDispatcher::invalidatePendingEvents() {
    const MutexLock guard(chain_->lock);
    ++chain_->generation; // unsigned: wraps from its maximum to 0
}

} // namespace wexi
