/*
 * Supplies the recorder with sound from the sound server: factories for microphone and system
 * audio captures, and a microphone list for the source catalogue. Each function returns a callable
 * that holds its own copies of what it needs, so it does not refer back to the PulseAudio passed
 * in. The microphone callable makes a new capture per call around one shared session factory; the
 * system audio callable makes a stream that creates its capture only when started.
 */
#include "WexiRecorderMac/Devices/SoundServerCapture.hpp"

#include "Platform/Pulse/PulseDefaultOutputCapture.hpp"
#include "RecorderMacCore/Microphone/MicrophoneCapture.hpp"
#include "RecorderMacCore/Microphone/MicrophoneDeviceCatalog.hpp"
#include "RecorderMacCore/Microphone/SystemMicrophoneCaptureSessionFactory.hpp"

namespace wexi {

namespace {

class SoundServerMicrophone final : public MicrophoneCapturing {
public:
    explicit SoundServerMicrophone(std::shared_ptr<MicrophoneCapture> capture)
        : capture_(std::move(capture)) {}

    void start() override { capture_->start(); }
    void stop() noexcept override { capture_->stop(); }
    void setEnabled(bool enabled) override { capture_->setEnabled(enabled); }
    void selectDevice(const std::optional<std::string>& deviceID) override {
        capture_->selectDevice(deviceID);
    }
    bool continueWithAvailableDevice() noexcept override {
        return capture_->continueWithAvailableDevice();
    }
    // The pause is set on the capture's audio gate; the capture's start and stop are not involved.
    void setSessionPaused(bool paused) override { capture_->audioGate().setSessionPaused(paused); }

private:
    const std::shared_ptr<MicrophoneCapture> capture_;
};

// The default output's sound, followed from sink to sink and through restarts of the server, so
// that it never ends on its own: what could not be heard shows as silence in the recording.
class SoundServerSystemAudio final : public SystemAudioStreaming {
public:
    explicit SoundServerSystemAudio(PulseDefaultOutputCaptureOptions options)
        : options_(std::move(options)) {}
    // Stops the capture while capture_ still exists, since members are destroyed only after this
    // body has run.
    ~SoundServerSystemAudio() override { stop(); }

    // The end handler is not kept, so it is not called from here. options_ is copied into the
    // capture and stays intact for another start.
    void start(BufferHandler onBuffer, EndHandler) override {
        capture_ = std::make_unique<PulseDefaultOutputCapture>(
            options_, [onBuffer = std::move(onBuffer)](AudioSampleBuffer&& buffer) {
                onBuffer(std::move(buffer));
            });
        // capture_ is set before this call, so if starting throws, the destructor still stops it.
        capture_->start();
    }
    void stop() noexcept override {
        // Before the first start there is no capture, so destroying an unstarted stream does
        // nothing here. A stop keeps the capture object; it does not release it.
        if (capture_) {
            capture_->stop();
        }
    }

private:
    const PulseDefaultOutputCaptureOptions options_;
    std::unique_ptr<PulseDefaultOutputCapture> capture_;
};

} // namespace

MicrophoneCaptureFactory makeMicrophoneCaptureFactory(const PulseAudio& audio) {
    const auto sessions =
        std::make_shared<SystemMicrophoneCaptureSessionFactory>(audio.devices, audio.devices);
    const MicrophoneDeviceCatalog catalog(audio.devices);
    return
        [sessions, snapshot = catalog.snapshotProvider()](
            std::shared_ptr<MicrophoneSampleSink> sink, std::shared_ptr<SerialQueue> deliveryQueue,
            std::optional<std::string> deviceID) -> std::shared_ptr<MicrophoneCapturing> {
            return std::make_shared<SoundServerMicrophone>(MicrophoneCapture::create({
                .writer = std::move(sink),
                .deliveryQueue = std::move(deliveryQueue),
                .deviceID = std::move(deviceID),
                .sessionFactory = sessions,
                .deviceSnapshot = snapshot,
                .log = {},
            }));
        };
}

SystemAudioStreamFactory makeSystemAudioStreamFactory(const PulseAudio& audio) {
    return [client = audio.client](const ScreenStreamConfiguration& configuration)
               -> std::unique_ptr<SystemAudioStreaming> {
        PulseDefaultOutputCaptureOptions options;
        options.client = client;
        options.sampleRate = configuration.sampleRate;
        options.channels = configuration.channelCount;
        // Rate and channels follow the screen stream's configuration, while the fragment and tail
        // wait come from the core's own system audio request.
        const AudioCaptureStreamRequest request = AudioCaptureStreamRequest::systemAudio();
        options.fragment = request.bufferDuration;
        options.tailWait = request.tailWait;
        return std::make_unique<SoundServerSystemAudio>(std::move(options));
    };
}

X11SourceLoader::MicrophoneLister microphoneLister(const PulseAudio& audio) {
    return [catalog = MicrophoneDeviceCatalog(audio.devices)] {
        // Taken at each call, so the list reflects the devices known then and not those present
        // when the lister was made.
        const MicrophoneDeviceSnapshot snapshot = catalog.snapshot();
        std::vector<CatalogMicrophone> microphones;
        for (const CaptureDeviceDescriptor& device : snapshot.available) {
            // The last field compares ids: with a default of "b", devices "a" and "b" give false
            // and true, and a default that is not among the available devices marks none.
            microphones.push_back(
                CatalogMicrophone{device.id, device.name, device.id == snapshot.defaultID});
        }
        return microphones;
    };
}

} // namespace wexi
