/*
 * Turns a requested device ID into a session that is ready to start. Each call reads the device
 * inventory once and takes both the usable list and the default from it, so the choice is made
 * against a single state of the devices. The stream is opened on the chosen device with a
 * filtering handler in front of the caller's, then wrapped in a session that owns it. The ID
 * returned beside the session is that of the device really chosen, which may differ from the one
 * asked for.
 */
#include "RecorderMacCore/Microphone/SystemMicrophoneCaptureSessionFactory.hpp"

#include "RecorderMacCore/Microphone/MicrophoneCaptureSessionError.hpp"
#include "RecorderMacCore/Microphone/MicrophoneDeviceCatalog.hpp"

#include <stdexcept>

namespace wexi {

namespace {

class StreamSession final : public MicrophoneCaptureSession {
public:
    explicit StreamSession(std::unique_ptr<AudioCaptureStream> stream)
        : stream_(std::move(stream)) {}
    // Runs even after stop() or a failed start(), so the stream can be told to stop more than
    // once.
    ~StreamSession() override { stream_->stop(); }

    void start() override {
        try {
            stream_->start();
        } catch (...) {
            stream_->stop();
            // Whatever the stream threw is replaced here, so a failed start has one error kind for
            // callers.
            throw MicrophoneCaptureSessionError(MicrophoneCaptureSessionError::Kind::unavailable);
        }
    }
    void stop() noexcept override { stream_->stop(); }
    bool isRunning() const override { return stream_->isRunning(); }

private:
    std::unique_ptr<AudioCaptureStream> stream_;
};

} // namespace

SystemMicrophoneCaptureSessionFactory::SystemMicrophoneCaptureSessionFactory(
    std::shared_ptr<AudioCaptureDeviceListing> devices,
    std::shared_ptr<AudioCaptureStreamOpening> streams)
    : devices_(std::move(devices)), streams_(std::move(streams)) {
    if (!devices_ || !streams_)
        throw std::invalid_argument("a microphone session factory needs devices and streams");
}

ConfiguredMicrophoneCaptureSession
SystemMicrophoneCaptureSessionFactory::makeSession(const std::optional<std::string>& deviceID,
                                                   MicrophoneSampleHandler sampleHandler) {
    const AudioCaptureDeviceInventory inventory = devices_->audioCaptureDevices();
    const std::vector<AudioCaptureDevice> usable =
        MicrophoneDeviceCatalog::usableDevices(inventory);
    std::optional<AudioCaptureDevice> chosen;
    if (deviceID) {
        for (const AudioCaptureDevice& device : usable) {
            if (device.uniqueID == *deviceID) {
                chosen = device;
                break;
            }
        }
    }
    // An asked device that is absent or not usable does not fail the call: with only "a" usable,
    // asking for "b" records "a".
    if (!chosen)
        chosen = MicrophoneDeviceCatalog::defaultCaptureDevice(usable, inventory.defaultDeviceID);
    if (!chosen)
        throw MicrophoneCaptureSessionError(MicrophoneCaptureSessionError::Kind::deviceNotFound);

    // Buffers that do not hold what they say are dropped here, before any gate or writer.
    auto handler = [sampleHandler = std::move(sampleHandler)](AudioSampleBuffer&& buffer) {
        if (buffer.hasFormat() && buffer.frameCount > 0 && buffer.dataMatchesFormat())
            sampleHandler(std::move(buffer));
    };
    AudioCaptureStreamRequest request = AudioCaptureStreamRequest::microphone(chosen->uniqueID);
    request.tailWait = AudioCaptureStreamRequest::recordingTailWait;
    auto stream = streams_->openAudioCaptureStream(request, std::move(handler));
    return {std::make_unique<StreamSession>(std::move(stream)), chosen->uniqueID};
}

} // namespace wexi
