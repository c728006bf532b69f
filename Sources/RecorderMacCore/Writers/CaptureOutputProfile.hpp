#pragma once

#include "RecorderMacCore/Geometry/Geometry.hpp"

#include <cstdint>

namespace wexi {

// How large and how dense a recorded H.264 stream is. Pure rules: no state, no failure.
struct CaptureOutputProfile {
    CaptureOutputProfile() = delete;

    static constexpr double defaultMaximumHeight = 2160;
    static constexpr std::int64_t minimumBitRate = 8'000'000;
    static constexpr std::int64_t maximumBitRate = 16'000'000;
    static constexpr std::int64_t cameraMaximumBitRate = 24'000'000;

    // Average bit rate of a screen recording, bits per second.
    static std::int64_t h264AverageBitRate(PixelSize size, double fps);
    // The same for camera recordings: denser pictures, higher ceiling.
    static std::int64_t cameraH264AverageBitRate(PixelSize size, double fps);
    // The encoded picture size: never enlarged, both sides even and at least 2.
    static PixelSize maximumRecordingSize(PixelSize size, double maxHeight);
};

} // namespace wexi
