/*
 * Adapts the sound server's sources, streams and change notices to the core's microphone
 * interfaces. A source's name serves as the device id in the listing, and the same id in a stream
 * request selects the source to record. One set of client options is copied into the lister, the
 * streams and the monitor, so that they address the same server. makeMicrophonePreview joins these
 * pieces to a permission probe.
 */
#include "WexiRecorderMac/Devices/PulseAudioDevices.hpp"

#include "Platform/Pulse/PulseCaptureStream.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewMonitor.hpp"
#include "WexiRecorderMac/Devices/LinuxPermissionProbing.hpp"

namespace wexi {

namespace {

// Forwards to a stream held by value, so the stream is destroyed together with this wrapper.
class PulseAudioCaptureStream final : public AudioCaptureStream {
public:
    PulseAudioCaptureStream(PulseCaptureStreamOptions options, AudioCaptureBufferHandler handler)
        : stream_(std::move(options), std::move(handler)) {}

    void start() override { stream_.start(); }
    void stop() noexcept override { stream_.stop(); }
    bool isRunning() const override { return stream_.isRunning(); }

private:
    PulseCaptureStream stream_;
};

// Keeps the monitor's registration alive for as long as the caller holds the observation; dropping
// the observation destroys it.
class PulseObservation final : public CaptureDeviceNotifying::Observation {
public:
    explicit PulseObservation(PulseDeviceMonitor::Registration registration)
        : registration_(std::move(registration)) {}

private:
    PulseDeviceMonitor::Registration registration_;
};

} // namespace

// The options are copied for later streams before the lister takes the original, which relies on
// options_ being declared ahead of lister_.
PulseAudioCaptureDevices::PulseAudioCaptureDevices(PulseClientOptions options)
    : options_(options), lister_(std::move(options)) {}

AudioCaptureDeviceInventory PulseAudioCaptureDevices::audioCaptureDevices() {
    const PulseSourceInventory sources = lister_.list();
    AudioCaptureDeviceInventory inventory;
    inventory.devices.reserve(sources.sources.size());
    for (const PulseSourceInfo& source : sources.sources) {
        AudioCaptureDevice device;
        device.uniqueID = source.name;
        device.localizedName = source.description;
        // An unplugged source stays in the list and is only marked as not connected.
        device.isConnected = !source.portUnplugged;
        device.isOutputMonitor = source.monitorOfSink.has_value();
        device.inputChannelCount = source.channels;
        inventory.devices.push_back(std::move(device));
    }
    // Without a default name the inventory's default id is left untouched, not set to an empty
    // string.
    if (!sources.defaultSourceName.empty())
        inventory.defaultDeviceID = sources.defaultSourceName;
    return inventory;
}

std::unique_ptr<AudioCaptureStream>
PulseAudioCaptureDevices::openAudioCaptureStream(const AudioCaptureStreamRequest& request,
                                                 AudioCaptureBufferHandler handler) {
    PulseCaptureStreamOptions options;
    options.client = options_;
    options.sourceName = request.deviceID.value_or(PulseCaptureStream::defaultMonitorSource);
    options.channels = request.channels;
    options.sampleRate = request.sampleRate;
    options.fragment = request.bufferDuration;
    options.tailWait = request.tailWait;
    options.streamName =
        request.deviceID ? "wexi-recorder microphone" : "wexi-recorder system audio";
    return std::make_unique<PulseAudioCaptureStream>(std::move(options), std::move(handler));
}

PulseCaptureDeviceNotifications::PulseCaptureDeviceNotifications(PulseClientOptions options)
    : monitor_(PulseDeviceMonitor::Options{std::move(options), std::chrono::milliseconds(1000)}) {}

std::unique_ptr<CaptureDeviceNotifying::Observation>
PulseCaptureDeviceNotifications::observeCaptureDeviceChanges(std::function<void()> onChange) {
    return std::make_unique<PulseObservation>(monitor_.addObserver(std::move(onChange)));
}

PulseAudio PulseAudio::make(PulseClientOptions options) {
    return {std::make_shared<PulseAudioCaptureDevices>(options),
            std::make_shared<PulseCaptureDeviceNotifications>(options), options};
}

std::shared_ptr<MicrophonePreviewing> makeMicrophonePreview(const PulseAudio& audio) {
    MicrophonePreviewMonitor::Collaborators collaborators;
    // One object plays both roles, so the ids it lists are the ids it can open.
    collaborators.devices = audio.devices;
    collaborators.streams = audio.devices;
    collaborators.deviceNotifications = audio.deviceNotifications;
    // The probe object is made once and shared by copies of this callable, but it asks the server
    // anew at each call, so access follows the server coming and going.
    collaborators.isMicrophoneAuthorized = [probing = std::make_shared<LinuxPermissionProbing>()] {
        return probing->authorizationStatus(PermissionProbing::MediaType::audio) ==
               PermissionProbing::authorized;
    };
    return MicrophonePreviewMonitor::create(std::move(collaborators));
}

} // namespace wexi
