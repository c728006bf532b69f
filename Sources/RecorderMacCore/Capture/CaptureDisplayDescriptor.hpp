#pragma once

#include "RecorderMacCore/Geometry/Geometry.hpp"

#include <cstdint>
#include <string>

namespace wexi {

// A display a recording can be placed on, identified by `id`.
struct CaptureDisplayDescriptor {
    std::uint32_t id = 0;
    std::string name;
    // In pixels.
    CaptureSize sourcePixelSize;
    bool isMain = false;
    bool isBuiltIn = false;

    friend bool operator==(const CaptureDisplayDescriptor&,
                           const CaptureDisplayDescriptor&) = default;
};

} // namespace wexi
