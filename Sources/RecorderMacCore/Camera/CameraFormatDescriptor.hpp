#pragma once

#include <cstdint>

namespace wexi {

// One capture format of one camera, as the host sees it listed.
struct CameraFormatDescriptor {
    // The format's position in its camera's list of formats, from 0.
    std::int64_t index = 0;
    // The picture's size in pixels.
    std::int64_t width = 0;
    std::int64_t height = 0;
    // The pixel format as a four-character code, first character in the most significant byte
    // ('420v' is 0x34323076).
    std::uint32_t subtype = 0;
    // Frames a second.
    double minFrameRate = 0;
    double maxFrameRate = 0;

    friend bool operator==(const CameraFormatDescriptor&, const CameraFormatDescriptor&) = default;
};

} // namespace wexi
