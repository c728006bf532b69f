/*
 * Answers permission queries from platform probes of the X display, PulseAudio and video devices;
 * requesting access changes nothing here.
 */
#include "RecorderMacCore/LinuxPermissionProbing.hpp"

#include "Platform/PermissionProbes.hpp"

namespace wexi {

bool LinuxPermissionProbing::preflightScreenCaptureAccess() {
    return canReadXDisplay();
}

bool LinuxPermissionProbing::requestScreenCaptureAccess() {
    return false;
}

std::int64_t LinuxPermissionProbing::authorizationStatus(MediaType mediaType) {
    // Any media type other than audio gets the video device's answer.
    const bool reachable =
        mediaType == MediaType::audio ? canConnectToPulseAudio() : hasAccessibleVideoDevice();
    return reachable ? authorized : denied;
}

void LinuxPermissionProbing::requestAccess(MediaType) {}

} // namespace wexi
