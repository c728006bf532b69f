/*
 * Adapts PulseAudio's devices to the interfaces a recording and the source list use: a factory for
 * microphone captures, a factory for system audio streams and a function that lists microphones.
 * Each factory returns a callable that builds a new capture or stream per call, and nothing here
 * starts one: the caller calls start on what it receives. Buffers of system audio then go from the
 * opened stream straight to the handler given to start.
 */
#include "WexiRecorderMac/SoundServerCapture.hpp"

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
    // A pause goes to the capture's audio gate and calls neither stop nor start on the capture,
    // unlike the other calls, which pass straight through.
    void setSessionPaused(bool paused) override { capture_->audioGate().setSessionPaused(paused); }

private:
    const std::shared_ptr<MicrophoneCapture> capture_;
};

class SoundServerSystemAudio final : public SystemAudioStreaming {
public:
    SoundServerSystemAudio(std::shared_ptr<AudioCaptureStreamOpening> streams,
                           AudioCaptureStreamRequest request)
        : streams_(std::move(streams)), request_(std::move(request)) {}
    // Stops a stream the owner left running. After an explicit stop this calls the stream's stop a
    // second time, because stop keeps the stream.
    ~SoundServerSystemAudio() override { stop(); }

    void start(BufferHandler onBuffer, EndHandler) override {
        // The stream is opened here and not in the constructor, so a failure to open comes out of
        // start. The handler is moved into the stream's callback, and each buffer is moved on to
        // it without a copy.
        stream_ = streams_->openAudioCaptureStream(
            request_, [onBuffer = std::move(onBuffer)](AudioSampleBuffer&& buffer) {
                onBuffer(std::move(buffer));
            });
        stream_->start();
    }
    void stop() noexcept override {
        // Without a start there is no stream, and stop does nothing.
        if (stream_) {
            stream_->stop();
        }
    }

private:
    const std::shared_ptr<AudioCaptureStreamOpening> streams_;
    const AudioCaptureStreamRequest request_;
    std::unique_ptr<AudioCaptureStream> stream_;
};

} // namespace

MicrophoneCaptureFactory makeMicrophoneCaptureFactory(const PulseAudio& audio) {
    const auto sessions =
        std::make_shared<SystemMicrophoneCaptureSessionFactory>(audio.devices, audio.devices);
    const MicrophoneDeviceCatalog catalog(audio.devices);
    // The session factory and the snapshot provider are made once and shared by every capture this
    // callable makes; the sink, queue and device id belong to one capture.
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
    // Holds its own copy of the devices pointer, so it does not refer to the PulseAudio argument
    // after returning.
    return [streams = audio.devices](const ScreenStreamConfiguration& configuration)
               -> std::unique_ptr<SystemAudioStreaming> {
        // Starts from the system audio preset and replaces its rate and channel count, so the
        // sound arrives in the format the screen stream was configured with.
        AudioCaptureStreamRequest request = AudioCaptureStreamRequest::systemAudio();
        request.sampleRate = configuration.sampleRate;
        request.channels = configuration.channelCount;
        return std::make_unique<SoundServerSystemAudio>(streams, std::move(request));
    };
}

X11SourceLoader::MicrophoneLister microphoneLister(const PulseAudio& audio) {
    return [catalog = MicrophoneDeviceCatalog(audio.devices)] {
        // A new snapshot for each call, so the list follows devices that come and go. The default
        // is marked by comparing ids within that one snapshot; if its id is not among the
        // available devices, no entry is marked.
        const MicrophoneDeviceSnapshot snapshot = catalog.snapshot();
        std::vector<CatalogMicrophone> microphones;
        for (const CaptureDeviceDescriptor& device : snapshot.available) {
            microphones.push_back(
                CatalogMicrophone{device.id, device.name, device.id == snapshot.defaultID});
        }
        return microphones;
    };
}

} // namespace wexi
