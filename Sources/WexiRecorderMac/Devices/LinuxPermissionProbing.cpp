/*
 * Answers permission questions by probing the display, server or device at the moment of the call.
 * No answer is cached, so two calls can differ, and a call may block for about the time limit.
 */
#include "WexiRecorderMac/Devices/LinuxPermissionProbing.hpp"

#include "Platform/Pulse/PulseServerProbe.hpp"
#include "Platform/V4L2/VideoDeviceProbe.hpp"
#include "Platform/X11/XDisplayProbe.hpp"

namespace wexi {

bool LinuxPermissionProbing::preflightScreenCaptureAccess() {
    return canReadXDisplay({}, timeLimit_);
}

bool LinuxPermissionProbing::requestScreenCaptureAccess() {
    return false;
}

std::int64_t LinuxPermissionProbing::authorizationStatus(MediaType mediaType) {
    // Any media type other than audio is answered by the camera probe.
    const bool reachable = mediaType == MediaType::audio
                               ? canConnectToPulseAudio({}, timeLimit_)
                               : hasAccessibleVideoDevice("/dev", timeLimit_);
    return reachable ? authorized : denied;
}

void LinuxPermissionProbing::requestAccess(MediaType) {}

} // namespace wexi
