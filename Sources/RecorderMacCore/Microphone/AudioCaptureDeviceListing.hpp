#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wexi {

// One audio capture device as the platform reports it.
struct AudioCaptureDevice {
    // Stable across runs; what a recording asks for.
    std::string uniqueID;
    // What a person reads; may be empty.
    std::string localizedName;
    // False when the platform says nothing is plugged in behind the device.
    bool isConnected = true;
    // The device carries what an output plays (a monitor of a sink), not an input.
    bool isOutputMonitor = false;
    int inputChannelCount = 0;

    friend bool operator==(const AudioCaptureDevice&, const AudioCaptureDevice&) = default;
};

// Every audio capture device in the platform's order, with the platform's default input.
struct AudioCaptureDeviceInventory {
    std::vector<AudioCaptureDevice> devices;
    std::optional<std::string> defaultDeviceID;
};

// The platform's audio capture devices, asked afresh on every call, so that a device plugged in or
// out shows at the next call.
class AudioCaptureDeviceListing {
public:
    virtual ~AudioCaptureDeviceListing() = default;

    // Throws the platform's error when the platform cannot be asked (no sound server, or one that
    // does not answer in time); never hangs.
    virtual AudioCaptureDeviceInventory audioCaptureDevices() = 0;
};

} // namespace wexi
