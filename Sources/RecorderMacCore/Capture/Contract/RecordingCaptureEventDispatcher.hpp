#pragma once

#include "RecorderMacCore/Capture/Contract/RecordingCaptureEvent.hpp"

#include <cstdint>
#include <memory>

namespace wexi {

// Hands a capture's events to their sink one at a time, in the order they were sent, on a serial
// queue of its own: the capture queue that sends them also carries every frame and audio buffer,
// so sending never waits for a delivery. Events not yet handed over when the recording is torn down
// (invalidatePendingEvents) or when the dispatcher is destroyed are dropped without a trace; a
// sink call already under way completes, and the destructor does not wait for it.
//
// Thread safety: send() and invalidatePendingEvents() may be called from any thread. The lock
// inside is never held while a sink runs.
class RecordingCaptureEventDispatcher {
public:
    // An unsigned machine word that wraps at its maximum.
    using Generation = std::uintptr_t;

    RecordingCaptureEventDispatcher() : RecordingCaptureEventDispatcher(Generation{0}) {}
    // Starts the generation counter elsewhere than 0, so that tests can see it wrap.
    explicit RecordingCaptureEventDispatcher(Generation initialGeneration);
    ~RecordingCaptureEventDispatcher();
    RecordingCaptureEventDispatcher(const RecordingCaptureEventDispatcher&) = delete;
    RecordingCaptureEventDispatcher& operator=(const RecordingCaptureEventDispatcher&) = delete;

    // Queues the event for the sink and returns at once.
    void send(RecordingCaptureEvent event, RecordingCaptureEventSink sink);

    // Drops every event sent so far that has not reached its sink yet; later events are
    // delivered again.
    void invalidatePendingEvents();

private:
    struct Chain;
    std::shared_ptr<Chain> chain_;
};

} // namespace wexi
