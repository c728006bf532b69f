#pragma once

#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Writers/MicrophoneSampleSink.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wexi {

// One microphone of one recording: its own capture session, a mute-and-pause gate on the
// owner's queue in front of the sink, device switching and fallback.
class MicrophoneCapturing {
public:
    virtual ~MicrophoneCapturing() = default;
    // Once, right after creation.
    virtual void start() = 0;
    virtual void stop() noexcept = 0;
    // Mutes or unmutes without stopping; takes effect on the delivery queue.
    virtual void setEnabled(bool enabled) = 0;
    // None: the default microphone.
    virtual void selectDevice(const std::optional<std::string>& deviceID) = 0;
    // Moves to a listed microphone when the one in use has gone; false when none is left or the
    // move failed (which is logged).
    virtual bool continueWithAvailableDevice() noexcept = 0;
    // The gate's paused flag. Only on the delivery queue.
    virtual void setSessionPaused(bool paused) = 0;
};

// Makes a capture that is not started yet, delivering through the sink on deliveryQueue; none
// as device: the default microphone.
using MicrophoneCaptureFactory = std::function<std::shared_ptr<MicrophoneCapturing>(
    std::shared_ptr<MicrophoneSampleSink> sink, std::shared_ptr<SerialQueue> deliveryQueue,
    std::optional<std::string> deviceID)>;

} // namespace wexi
