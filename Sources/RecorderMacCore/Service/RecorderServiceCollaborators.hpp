#pragma once

#include "Platform/Base/WallClock.hpp"
#include "RecorderMacCore/Camera/CameraDeviceHubbing.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingCapturing.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCataloging.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizing.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewing.hpp"
#include "RecorderMacCore/Permissions/PermissionRequesting.hpp"
#include "RecorderMacCore/Permissions/PermissionStatusProviding.hpp"
#include "RecorderMacCore/Service/RecorderEventEmitter.hpp"

#include <functional>
#include <memory>

namespace wexi {

class SessionArtifactStore;

// Everything the recorder service is built from, by name. The service calls none of them while it
// is being built.
struct RecorderServiceCollaborators {
    using CaptureFactory = std::function<std::shared_ptr<RecordingCapturing>(
        const std::shared_ptr<SessionArtifactStore>& store)>;
    using CameraCaptureFactory = std::function<std::shared_ptr<RecordingCapturing>(
        const std::shared_ptr<SessionArtifactStore>& store,
        const std::shared_ptr<CameraDeviceHubbing>& hub)>;

    // Required.
    std::shared_ptr<PermissionStatusProviding> permissionStatusProvider;
    std::shared_ptr<PermissionRequesting> permissionRequester;
    std::shared_ptr<CaptureSourceCataloging> sourceCatalog;
    std::shared_ptr<MicrophonePreviewing> microphonePreview;
    CaptureFactory captureFactory;
    CameraCaptureFactory cameraCaptureFactory;
    RecorderEventEmitter::EventSink eventSink;

    // Optional: without a hub the camera commands are unsupported; without a store nothing can
    // be recorded, finalised or recovered; without a finaliser a finalisation fails at once.
    std::shared_ptr<CameraDeviceHubbing> cameraHub;
    std::shared_ptr<SessionArtifactStore> artifactStore;
    std::shared_ptr<SessionFinalizing> finalizer;

    // The dates of events, results and the recovery sweep.
    WallClock clock = systemWallClock();
};

} // namespace wexi
