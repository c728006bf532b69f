#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace wexi {

// A time per frame in seconds, as V4L2 gives it.
struct V4L2Fraction {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    friend bool operator==(const V4L2Fraction&, const V4L2Fraction&) = default;
};

// Times per frame a size can be streamed at: one value (shortest == longest) for each discrete
// interval, or one span for a stepwise or continuous range.
struct V4L2FrameIntervalRange {
    V4L2Fraction shortest;
    V4L2Fraction longest;
    friend bool operator==(const V4L2FrameIntervalRange&, const V4L2FrameIntervalRange&) = default;
};

struct V4L2FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Empty when the driver does not enumerate intervals.
    std::vector<V4L2FrameIntervalRange> intervals;
    friend bool operator==(const V4L2FrameSize&, const V4L2FrameSize&) = default;
};

struct V4L2PixelFormat {
    // V4L2's four-character code: the first character in the least significant byte.
    std::uint32_t fourcc = 0;
    std::string description;
    std::uint32_t flags = 0;
    std::vector<V4L2FrameSize> sizes;
    friend bool operator==(const V4L2PixelFormat&, const V4L2PixelFormat&) = default;
};

// One video-capture node with what it can stream.
struct V4L2CaptureDevice {
    std::filesystem::path node;
    std::string driver;
    // The device's name ("Integrated Camera: Integrated C").
    std::string card;
    // Where the device sits ("usb-0000:00:14.0-1"); may be empty.
    std::string busInfo;
    std::vector<V4L2PixelFormat> formats;
    friend bool operator==(const V4L2CaptureDevice&, const V4L2CaptureDevice&) = default;
};

} // namespace wexi
