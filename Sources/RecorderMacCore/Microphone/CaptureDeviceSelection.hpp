#pragma once

#include "RecorderMacCore/Microphone/CaptureDeviceDescriptor.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wexi {

// Which microphone a capture records from when it may choose: the preferred one when it is
// listed, else the default when that is listed, else the first listed; nothing from an empty
// list. Ids are compared exactly; the first of equal ids wins.
struct CaptureDeviceSelection {
    static std::optional<CaptureDeviceDescriptor>
    resolve(const std::optional<std::string>& preferredID,
            const std::optional<std::string>& defaultID,
            const std::vector<CaptureDeviceDescriptor>& available);
};

} // namespace wexi
