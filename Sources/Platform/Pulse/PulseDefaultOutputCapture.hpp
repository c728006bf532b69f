#pragma once

#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Pulse/PulseCaptureStream.hpp"
#include "Platform/Pulse/PulseDeviceMonitor.hpp"
#include "Platform/Pulse/PulseSourceLister.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace wexi {

struct PulseDefaultOutputCaptureOptions {
    PulseClientOptions client;
    int channels = 2;
    int sampleRate = 48'000;
    std::chrono::milliseconds fragment{10};
    // How long a stream's stop may wait for audio captured before it (PulseCaptureStreamOptions).
    std::chrono::milliseconds tailWait{0};
    // How often a server that is gone, or has no output to record, is asked again.
    std::chrono::milliseconds retryInterval{500};
    std::string streamName = "wexi-recorder system audio";
    MonotonicClock clock = systemMonotonicClock();
};

// Records what the sound server's default output plays (system audio), and keeps doing so as the
// output changes: when another sink becomes the default (headphones plugged in) or the recorded
// sink goes away, the recording moves to the new default sink's monitor, as every other playback
// stream moves there; when the server goes away, it waits for the server's return and records
// again from there. Buffers keep the stamps of the monotonic clock across a move, so what was
// not heard while the recording moved is a gap between two buffers, never audio out of place.
//
// Each move is a new stream on the monitor it names, which never follows the server's own moves:
// left to the server, a stream whose sink goes away is moved to the default source, which may be
// a microphone.
//
// The buffer handler runs on a stream's thread and must return quickly.
class PulseDefaultOutputCapture {
public:
    using BufferHandler = PulseCaptureStream::BufferHandler;

    PulseDefaultOutputCapture(PulseDefaultOutputCaptureOptions options, BufferHandler handler);
    // Stops. Must not run on a stream's thread (from the handler).
    ~PulseDefaultOutputCapture();
    PulseDefaultOutputCapture(const PulseDefaultOutputCapture&) = delete;
    PulseDefaultOutputCapture& operator=(const PulseDefaultOutputCapture&) = delete;

    // Starts recording the default sink's monitor and returns once the server has accepted the
    // stream. Throws PulseError when the server cannot be reached, has no default output, or
    // refuses the stream; nothing is followed then. Does nothing when started already.
    void start();
    // Ends the recording and the following: once it returns, the handler is not called again.
    // Harmless twice or before start().
    void stop() noexcept;

    // The monitor source recorded now; empty while none is (between a loss and a return).
    std::string sourceName() const;
    // How many times the recording has moved to another monitor or come back after a loss.
    std::uint64_t moveCount() const;

private:
    void follow(bool reportFailure);
    void scheduleRetry();
    void stopStream() noexcept;

    const PulseDefaultOutputCaptureOptions options_;
    const BufferHandler handler_;
    PulseSourceLister lister_;
    PulseDeviceMonitor monitor_;

    // On the queue only.
    std::unique_ptr<PulseCaptureStream> stream_ WEXI_GUARDED_BY(sequence_);
    std::string recordedSource_ WEXI_GUARDED_BY(sequence_);
    bool following_ WEXI_GUARDED_BY(sequence_) = false;
    bool retryPending_ WEXI_GUARDED_BY(sequence_) = false;
    std::uint64_t streamsStarted_ WEXI_GUARDED_BY(sequence_) = 0;
    SerialQueue::Cancellation retry_ WEXI_GUARDED_BY(sequence_);
    PulseDeviceMonitor::Registration registration_ WEXI_GUARDED_BY(sequence_);

    // Declared last: destroyed first, so that queued work never finds the fields above gone.
    mutable SerialQueue queue_;
    const SequenceChecker sequence_{queue_};
};

} // namespace wexi
