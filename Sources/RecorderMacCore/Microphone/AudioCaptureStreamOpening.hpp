#pragma once

#include "Platform/Base/MediaBuffers.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wexi {

// What to record: a capture device, or what the default output plays (system audio).
struct AudioCaptureStreamRequest {
    // Absent: the default output's sound.
    std::optional<std::string> deviceID;
    // Absent: the device's own channel count.
    std::optional<int> channels;
    int sampleRate = 48'000;
    // The most audio one buffer holds; smaller buffers come more often. A microphone's sound
    // lands in a recording about one buffer later against the system audio, so buffers stay
    // short at the cost of wake-ups.
    std::chrono::milliseconds bufferDuration{10};
    // How long a stop may wait for the audio captured before it that has not been read yet (on
    // a busy machine the reading runs behind). Zero drops it: a level meter loses nothing.
    std::chrono::milliseconds tailWait{0};

    // A recording's streams wait this long at most: what a user hears last stays in the file,
    // and a source that sends nothing holds up the stop no longer.
    static constexpr std::chrono::milliseconds recordingTailWait{1000};

    static AudioCaptureStreamRequest microphone(std::string deviceID) {
        AudioCaptureStreamRequest request;
        request.deviceID = std::move(deviceID);
        return request;
    }
    static AudioCaptureStreamRequest systemAudio() {
        AudioCaptureStreamRequest request;
        request.channels = 2;
        request.tailWait = recordingTailWait;
        return request;
    }
};

// Receives each buffer, on the stream's own thread, in order: 32-bit float interleaved PCM at
// the asked rate, stamped on the monotonic clock when it was captured. Stamps increase and
// buffers never overlap; audio the platform lost shows as a gap between two buffers, never as
// old data repeated. The handler must return quickly and must not stop or destroy its stream.
using AudioCaptureBufferHandler = std::function<void(AudioSampleBuffer&& buffer)>;

// One opened capture stream.
class AudioCaptureStream {
public:
    virtual ~AudioCaptureStream() = default;
    // Starts recording; throws the platform's error when the device refuses or is gone.
    virtual void start() = 0;
    // Once it returns no buffer reaches the handler any more. Harmless when not started.
    virtual void stop() noexcept = 0;
    // False once stopped, or when the platform ended the stream (its device went away).
    virtual bool isRunning() const = 0;
};

// Opens audio capture streams: microphones for recordings and the level preview, the default
// output's sound for a screen recording's system audio.
class AudioCaptureStreamOpening {
public:
    virtual ~AudioCaptureStreamOpening() = default;
    // Throws the platform's error when it cannot be reached.
    virtual std::unique_ptr<AudioCaptureStream>
    openAudioCaptureStream(const AudioCaptureStreamRequest& request,
                           AudioCaptureBufferHandler handler) = 0;
};

} // namespace wexi
