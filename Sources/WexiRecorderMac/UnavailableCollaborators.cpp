#include "WexiRecorderMac/UnavailableCollaborators.hpp"

namespace wexi {

namespace {

[[noreturn]] void unavailable(const char* what) {
    throw CollaboratorUnavailableError(std::string(what) + " is not available in this build.");
}

constexpr const char* screenListing = "Listing displays and windows";
constexpr const char* microphoneListing = "Listing microphones";
constexpr const char* microphonePreview = "The microphone preview";
constexpr const char* cameraHub = "The camera hub";

} // namespace

CollaboratorUnavailableError::CollaboratorUnavailableError(const std::string& what)
    : std::runtime_error(what) {}

std::vector<CatalogDisplay> UnavailableSourceLoader::displays() {
    unavailable(screenListing);
}

std::vector<CatalogWindow> UnavailableSourceLoader::windows() {
    unavailable(screenListing);
}

std::vector<CatalogMicrophone> UnavailableSourceLoader::microphones() {
    unavailable(microphoneListing);
}

void UnavailableMicrophonePreview::setEventSink(MicrophonePreviewEventSink) {}

void UnavailableMicrophonePreview::start(const std::string&, const std::string&) {
    unavailable(microphonePreview);
}

void UnavailableMicrophonePreview::stopPreview() noexcept {}

void UnavailableMicrophonePreview::shutdown() noexcept {}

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
makeUnavailableScreenCapture(const std::shared_ptr<SessionArtifactStore>&) {
    unavailable("Screen capture");
}

std::shared_ptr<RecordingCapturing>
makeUnavailableCameraCapture(const std::shared_ptr<SessionArtifactStore>&,
                             const std::shared_ptr<CameraDeviceHubbing>&) {
    unavailable("Camera capture");
}

} // namespace wexi
