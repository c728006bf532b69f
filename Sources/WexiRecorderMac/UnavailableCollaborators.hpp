#pragma once

#include "RecorderMacCore/Camera/CameraDeviceHubbing.hpp"
#include "RecorderMacCore/Capture/RecordingCapturing.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace wexi {

class SessionArtifactStore;

// What a collaborator that this build does not carry throws: the host receives INTERNAL_ERROR
// with this text, never a success.
class CollaboratorUnavailableError : public std::runtime_error {
public:
    explicit CollaboratorUnavailableError(const std::string& what);
};

// Stand-ins for the collaborators that are not part of this build. Every operation that would
// have to produce something throws CollaboratorUnavailableError; those that only stop or
// install something do nothing, since there is nothing to stop, and so does the camera effects
// panel, which this platform does not have.
class UnavailableCameraHub final : public CameraDeviceHubbing {
public:
    void setEventSink(CameraHubEventSink sink) override;
    CameraPreviewStarted startPreview(const CameraPreviewRequest& request) override;
    void stopPreview() override;
    std::optional<CameraPreviewRequest> activePreview() override;
    void showSystemEffects() override;
};

// The capture factory of a build without camera capture.
std::shared_ptr<RecordingCapturing>
makeUnavailableCameraCapture(const std::shared_ptr<SessionArtifactStore>& store,
                             const std::shared_ptr<CameraDeviceHubbing>& hub);

} // namespace wexi
