#pragma once

#include <string>

namespace wexi {

// A microphone as the capture sees it: its unique id and its name.
struct CaptureDeviceDescriptor {
    std::string id;
    std::string name;

    friend bool operator==(const CaptureDeviceDescriptor&,
                           const CaptureDeviceDescriptor&) = default;
};

} // namespace wexi
