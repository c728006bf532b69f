#include "WexiRecorderMac/UnavailableCollaborators.hpp"

namespace wexi {

namespace {

[[noreturn]] void unavailable(const char* what) {
    throw CollaboratorUnavailableError(std::string(what) + " is not available in this build.");
}

constexpr const char* microphones = "Microphone capture";
constexpr const char* microphonePreview = "The microphone preview";
constexpr const char* cameraHub = "The camera hub";

} // namespace

CollaboratorUnavailableError::CollaboratorUnavailableError(const std::string& what)
    : std::runtime_error(what) {}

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

namespace {

// A microphone that cannot be started: recordings without a microphone are unaffected.
class UnavailableMicrophoneCapture final : public MicrophoneCapturing {
public:
    void start() override { unavailable(microphones); }
    void stop() noexcept override {}
    void setEnabled(bool) override {}
    void selectDevice(const std::optional<std::string>&) override { unavailable(microphones); }
    bool continueWithAvailableDevice() noexcept override { return false; }
    void setSessionPaused(bool) override {}
};

} // namespace

std::shared_ptr<MicrophoneCapturing>
makeUnavailableMicrophoneCapture(std::shared_ptr<MicrophoneSampleSink>,
                                 std::shared_ptr<SerialQueue>, std::optional<std::string>) {
    return std::make_shared<UnavailableMicrophoneCapture>();
}

std::shared_ptr<RecordingCapturing>
makeUnavailableCameraCapture(const std::shared_ptr<SessionArtifactStore>&,
                             const std::shared_ptr<CameraDeviceHubbing>&) {
    unavailable("Camera capture");
}

} // namespace wexi
