#pragma once

#include "RecorderMacCore/Microphone/CaptureDeviceDescriptor.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wexi {

// The usable microphones at one moment, in the platform's order, and which of them is the
// default (absent when there is none).
struct MicrophoneDeviceSnapshot {
    std::vector<CaptureDeviceDescriptor> available;
    std::optional<std::string> defaultID;

    friend bool operator==(const MicrophoneDeviceSnapshot&,
                           const MicrophoneDeviceSnapshot&) = default;
};

} // namespace wexi
