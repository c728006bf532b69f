#pragma once

#include "RecorderMacCore/Microphone/AudioCaptureDeviceListing.hpp"
#include "RecorderMacCore/Microphone/AudioCaptureStreamOpening.hpp"
#include "RecorderMacCore/Microphone/MicrophoneCaptureSession.hpp"

#include <memory>

namespace wexi {

// Makes microphone sessions on the platform's audio streams: the device is chosen among the
// catalogue's usable microphones (the asked one, else the default, else the first), and each
// session records it at 48 kHz in 32-bit float, in the device's own channel count.
class SystemMicrophoneCaptureSessionFactory final : public MicrophoneCaptureSessionFactory {
public:
    SystemMicrophoneCaptureSessionFactory(std::shared_ptr<AudioCaptureDeviceListing> devices,
                                          std::shared_ptr<AudioCaptureStreamOpening> streams);

    ConfiguredMicrophoneCaptureSession makeSession(const std::optional<std::string>& deviceID,
                                                   MicrophoneSampleHandler sampleHandler) override;

private:
    std::shared_ptr<AudioCaptureDeviceListing> devices_;
    std::shared_ptr<AudioCaptureStreamOpening> streams_;
};

} // namespace wexi
