#pragma once

#include "Platform/Base/BoundedProbe.hpp"
#include "RecorderMacCore/Permissions/PermissionProbing.hpp"

#include <chrono>

namespace wexi {

// Permissions on Linux: there are no prompts and no stored decisions, only whether the devices
// can be reached right now. Screen capture is allowed when the X display can be opened and read;
// the microphone when a PulseAudio server accepts a connection; the camera when a V4L2 device
// node may be opened. Each answer is "authorized" or "denied", and each probe gives up after
// about a second.
class LinuxPermissionProbing final : public PermissionProbing {
public:
    explicit LinuxPermissionProbing(std::chrono::milliseconds timeLimit = permissionProbeTimeLimit)
        : timeLimit_(timeLimit) {}

    bool preflightScreenCaptureAccess() override;
    // There is nothing to prompt for, so nothing is ever granted by asking.
    bool requestScreenCaptureAccess() override;
    std::int64_t authorizationStatus(MediaType mediaType) override;
    // Never reached: no status here is notDetermined. Does nothing.
    void requestAccess(MediaType mediaType) override;

private:
    std::chrono::milliseconds timeLimit_;
};

} // namespace wexi
