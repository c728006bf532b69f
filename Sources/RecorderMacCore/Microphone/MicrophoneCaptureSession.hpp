#pragma once

#include "Platform/Base/MediaBuffers.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wexi {

// One running system capture of one microphone.
class MicrophoneCaptureSession {
public:
    virtual ~MicrophoneCaptureSession() = default;
    // Throws MicrophoneCaptureSessionError unavailable when it does not run; it has then stopped
    // itself.
    virtual void start() = 0;
    // Stops delivery; harmless when stopped.
    virtual void stop() noexcept = 0;
    // False once stopped, or when the system ended it (its microphone went away).
    virtual bool isRunning() const = 0;
};

// Where a session hands each buffer, on the session's own thread; must return quickly.
using MicrophoneSampleHandler = std::function<void(AudioSampleBuffer&& buffer)>;

// What a factory makes: a session not yet started and the device it records from.
struct ConfiguredMicrophoneCaptureSession {
    std::unique_ptr<MicrophoneCaptureSession> session;
    std::string deviceID;
};

class MicrophoneCaptureSessionFactory {
public:
    virtual ~MicrophoneCaptureSessionFactory() = default;
    // A session on the device (absent: the default one); an id that is not listed falls back
    // to the default microphone. Throws MicrophoneCaptureSessionError deviceNotFound when there
    // is no microphone at all, or the platform's error.
    virtual ConfiguredMicrophoneCaptureSession
    makeSession(const std::optional<std::string>& deviceID,
                MicrophoneSampleHandler sampleHandler) = 0;
};

} // namespace wexi
