#include "WexiRecorderMac/UnavailableCollaborators.hpp"

namespace wexi {

namespace {

[[noreturn]] void unavailable(const char* what) {
    throw CollaboratorUnavailableError(std::string(what) + " is not available in this build.");
}

constexpr const char* cameraHub = "The camera hub";

} // namespace

CollaboratorUnavailableError::CollaboratorUnavailableError(const std::string& what)
    : std::runtime_error(what) {}

void UnavailableCameraHub::setEventSink(CameraHubEventSink) {}

CameraPreviewStarted UnavailableCameraHub::startPreview(const CameraPreviewRequest&) {
    unavailable(cameraHub);
}

void UnavailableCameraHub::stopPreview() {}

std::optional<CameraPreviewRequest> UnavailableCameraHub::activePreview() {
    return std::nullopt;
}

// This platform has no camera effects panel: the request succeeds and shows nothing, as it will
// with a real camera hub.
void UnavailableCameraHub::showSystemEffects() {}

std::shared_ptr<RecordingCapturing>
makeUnavailableCameraCapture(const std::shared_ptr<SessionArtifactStore>&,
                             const std::shared_ptr<CameraDeviceHubbing>&) {
    unavailable("Camera capture");
}

} // namespace wexi
