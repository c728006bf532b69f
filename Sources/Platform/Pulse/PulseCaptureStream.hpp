#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Pulse/PulseSourceLister.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wexi {

class PulseContextLoop;

struct PulseCaptureStreamOptions {
    PulseClientOptions client;
    // The source to record: a source name, or defaultMonitorSource for what the default sink
    // plays (system audio).
    std::string sourceName;
    // Absent: the source's own channel count and layout. System audio asks for 2.
    std::optional<int> channels;
    int sampleRate = 48'000;
    // How much audio one chunk holds at most, and so how often chunks come.
    std::chrono::milliseconds fragment{10};
    // The most audio the server keeps for a reader that is late; absent leaves the server's
    // default. What does not fit is lost, and the next chunk's stamp shows the gap.
    std::optional<std::chrono::milliseconds> queueLimit;
    // How long stop() may wait for the audio the server had captured for the stream when the
    // stop came but that has not been read yet (on a busy machine this side reads late): a
    // recording keeps its last moments. Zero stops at once and drops it, as a level meter may.
    std::chrono::milliseconds tailWait{0};
    // The name under which the stream shows in the server's lists.
    std::string streamName = "wexi-recorder capture";
    MonotonicClock clock = systemMonotonicClock();
};

// Records one source of the sound server as 32-bit float, interleaved PCM at the asked rate,
// stamped by a PulseCaptureClock, on a connection and thread of its own. The source's clock may
// run fast or slow against the monotonic clock: its audio is resampled by that small ratio
// (PulseClockRate, PulseRateResampler), so that the frames handed on, counted at the asked rate,
// keep pace with the monotonic clock however long the recording runs. The stream stays on its
// source (it is never moved to another one); when the source goes away the stream ends.
//
// The buffer handler runs on the stream's thread and must return quickly: hand the buffer on,
// never wait there for this stream or for anything that waits on it. The last buffer of a stop
// that waited for its tail may come on the thread that stops; calls never overlap.
class PulseCaptureStream {
public:
    // The source that carries what the server's default sink plays.
    static constexpr const char* defaultMonitorSource = "@DEFAULT_MONITOR@";

    using BufferHandler = std::function<void(AudioSampleBuffer&& buffer)>;
    // Called once, on the stream's thread, when the server ends a running stream (its source was
    // removed, the server went away). Not called for stop().
    using EndHandler = std::function<void()>;

    // Connects to the server; records nothing yet. Throws PulseError.
    PulseCaptureStream(PulseCaptureStreamOptions options, BufferHandler handler,
                       EndHandler onEnded = {});
    // Stops the stream. Must not run on the stream's own thread (from the handlers).
    ~PulseCaptureStream();
    PulseCaptureStream(const PulseCaptureStream&) = delete;
    PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

    // Looks the source up and starts recording it; returns once the server has accepted the
    // stream. Throws PulseError: noSuchSource when the server has no such source, streamEnded when
    // it refuses the stream, timedOut or unreachable. Does nothing on a running stream.
    void start();
    // Ends the recording: once it returns, the handlers are not called again (unless it was
    // called from a handler, which it may be). With a tail wait, and not from a handler, what
    // the server had captured for the stream when the call came is handed on first, as far as
    // it comes within that wait.
    // Harmless when not running.
    void stop() noexcept;

    bool isRunning() const;
    // After start(): the source's name as the server resolved it and the channel count of the
    // buffers.
    std::string sourceName() const;
    int channels() const;
    // Gaps found in the stream so far (tests and diagnostics).
    std::uint64_t gapCount() const;

    struct Stream;

private:
    // The stream's state outlives the connection's thread, whose callbacks point at it.
    std::unique_ptr<Stream> stream_;
    std::unique_ptr<PulseContextLoop> loop_;
};

} // namespace wexi
