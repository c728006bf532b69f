#pragma once

#include "RecorderMacCore/Camera/CameraDeviceHubbing.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCataloging.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewing.hpp"
#include "RecorderMacCore/Service/RecorderServiceMonitor.hpp"
#include "RecorderProtocol/JSONValue.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"

#include <memory>

namespace wexi {

// The commands that start and stop the microphone's level preview and the camera's preview.
// They run as the service's commands do, one at a time, and share its monitor: each reads the
// recording's state under the lock and calls the catalog, the preview and the hub without it.
// Each returns the success value or throws; the service maps the failure.
class PreviewCommands {
public:
    // Without a hub the camera's commands are the service's to refuse.
    PreviewCommands(RecorderServiceMonitor& monitor,
                    std::shared_ptr<CaptureSourceCataloging> sourceCatalog,
                    std::shared_ptr<MicrophonePreviewing> microphonePreview,
                    std::shared_ptr<CameraDeviceHubbing> cameraHub);

    JSONValue startMicrophone(const RecorderCommand& command);
    JSONValue stopMicrophone();
    // Needs the hub.
    JSONValue startCamera(const RecorderCommand& command);
    JSONValue stopCamera();

private:
    RecorderServiceMonitor& monitor_;
    const std::shared_ptr<CaptureSourceCataloging> sourceCatalog_;
    const std::shared_ptr<MicrophonePreviewing> microphonePreview_;
    const std::shared_ptr<CameraDeviceHubbing> cameraHub_;
};

} // namespace wexi
