#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Camera/CameraDeviceHubbing.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingCapturing.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewing.hpp"
#include "RecorderMacCore/Service/RecorderServiceMonitor.hpp"

#include <string>

namespace wexi {

// What the captures, the camera hub and the microphone preview report, as the host hears it:
// each report becomes at most one event, numbered under the monitor's lock. The reports that end
// the recording (a full disk, a lost camera) are the service's to act on; what is here only
// tells.
class CollaboratorEventReporter {
public:
    // A report of the capture that recorded the session `originSessionId`; a session that the
    // service no longer holds is no longer reported on. A full disk is not reported here.
    static void captureEventLocked(RecorderServiceMonitor& monitor,
                                   const RecordingCaptureEvent& event,
                                   const std::string& originSessionId) WEXI_REQUIRES(monitor.mutex);
    // A preview's status or a change of the camera list; a lost camera is not reported here.
    static void cameraHubEventLocked(RecorderServiceMonitor& monitor, const CameraHubEvent& event)
        WEXI_REQUIRES(monitor.mutex);
    // The previewed microphone's level, or a change of the microphone list.
    static void microphonePreviewEventLocked(RecorderServiceMonitor& monitor,
                                             const MicrophonePreviewEvent& event)
        WEXI_REQUIRES(monitor.mutex);
};

} // namespace wexi
