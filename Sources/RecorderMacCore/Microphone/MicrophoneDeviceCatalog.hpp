#pragma once

#include "RecorderMacCore/Microphone/AudioCaptureDeviceListing.hpp"
#include "RecorderMacCore/Microphone/MicrophoneDeviceSnapshot.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace wexi {

// Which audio capture devices the recorder offers and records from, and which of them is the
// default. Keeps no state: every call asks the platform afresh, in one question.
//
// A device is usable when it is an input (not the monitor of an output), is connected, has at
// least one input channel, and its unique id does not begin with the prefix of the system's
// default aggregate devices. The default is the platform's default input when that is usable,
// else the first usable device.
class MicrophoneDeviceCatalog {
public:
    static constexpr std::string_view defaultAggregatePrefix = "CADefaultDeviceAggregate-";

    explicit MicrophoneDeviceCatalog(std::shared_ptr<AudioCaptureDeviceListing> platform);

    // The usable microphones, in the platform's order. Throws the platform's error.
    std::vector<AudioCaptureDevice> captureDevices() const;
    // The usable microphones and their default as id and name. Throws the platform's error.
    MicrophoneDeviceSnapshot snapshot() const;
    // snapshot() as a provider for MicrophoneCapture; it keeps the platform alive.
    std::function<MicrophoneDeviceSnapshot()> snapshotProvider() const;

    static bool isUsable(const AudioCaptureDevice& device);
    // The usable devices of an inventory, in its order.
    static std::vector<AudioCaptureDevice>
    usableDevices(const AudioCaptureDeviceInventory& inventory);
    // The device of `devices` whose id is `platformDefaultID`, else the first; nothing when empty.
    static std::optional<AudioCaptureDevice>
    defaultCaptureDevice(const std::vector<AudioCaptureDevice>& devices,
                         const std::optional<std::string>& platformDefaultID);
    static MicrophoneDeviceSnapshot snapshot(const AudioCaptureDeviceInventory& inventory);

private:
    std::shared_ptr<AudioCaptureDeviceListing> platform_;
};

} // namespace wexi
