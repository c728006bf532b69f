#pragma once

#include <cstdint>

namespace wexi {

// The system's permission facilities as the permission provider uses them: the screen-capture
// access check and request, and the capture-device authorisation of audio and video. The
// provider's rules sit on top, so they can be tried with a fake; the program's
// LinuxPermissionProbing is the real one.
class PermissionProbing {
public:
    enum class MediaType { audio, video };

    // The system's authorisation status numbers. Others may appear and read as restricted.
    static constexpr std::int64_t notDetermined = 0;
    static constexpr std::int64_t restricted = 1;
    static constexpr std::int64_t denied = 2;
    static constexpr std::int64_t authorized = 3;

    virtual ~PermissionProbing() = default;

    // Whether this process may capture the screen now; never prompts.
    virtual bool preflightScreenCaptureAccess() = 0;
    // Asks the user for screen capture (where the system prompts) and answers whether it was
    // granted.
    virtual bool requestScreenCaptureAccess() = 0;
    virtual std::int64_t authorizationStatus(MediaType mediaType) = 0;
    // Asks the user for the device and returns once the system has answered.
    virtual void requestAccess(MediaType mediaType) = 0;
};

} // namespace wexi
