#pragma once

#include "Platform/Pulse/PulseDeviceMonitor.hpp"
#include "Platform/Pulse/PulseSourceLister.hpp"
#include "RecorderMacCore/Microphone/AudioCaptureDeviceListing.hpp"
#include "RecorderMacCore/Microphone/AudioCaptureStreamOpening.hpp"
#include "RecorderMacCore/Microphone/CaptureDeviceNotifying.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewing.hpp"

#include <memory>

namespace wexi {

// The sound server's sources as the core's audio capture devices: unique id = source name,
// name = description, the server's default source as default input; monitors of sinks are
// listed as such, so that the catalogue leaves them out.
class PulseAudioCaptureDevices final : public AudioCaptureDeviceListing,
                                       public AudioCaptureStreamOpening {
public:
    explicit PulseAudioCaptureDevices(PulseClientOptions options = {});

    AudioCaptureDeviceInventory audioCaptureDevices() override;
    // A device id records that source; no id records the default sink's monitor (system audio).
    std::unique_ptr<AudioCaptureStream>
    openAudioCaptureStream(const AudioCaptureStreamRequest& request,
                           AudioCaptureBufferHandler handler) override;

private:
    const PulseClientOptions options_;
    PulseSourceLister lister_;
};

// Sources added to or removed from the sound server, as capture device changes.
class PulseCaptureDeviceNotifications final : public CaptureDeviceNotifying {
public:
    explicit PulseCaptureDeviceNotifications(PulseClientOptions options = {});

    std::unique_ptr<Observation>
    observeCaptureDeviceChanges(std::function<void()> onChange) override;

private:
    PulseDeviceMonitor monitor_;
};

// The sound server's pieces, made once for the process and shared by whoever needs them: the
// microphone preview, the source catalogue, the capture controllers.
struct PulseAudio {
    std::shared_ptr<PulseAudioCaptureDevices> devices;
    std::shared_ptr<PulseCaptureDeviceNotifications> deviceNotifications;
    // For the pieces that keep connections of their own, as system audio does.
    PulseClientOptions client;

    // Connects nothing yet: a sound server that is missing now is asked again at each use.
    static PulseAudio make(PulseClientOptions options = {});
};

// The microphone level preview over the sound server, with microphone access granted while the
// server can be reached.
std::shared_ptr<MicrophonePreviewing> makeMicrophonePreview(const PulseAudio& audio);

} // namespace wexi
