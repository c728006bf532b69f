/*
 * Builds a camera description by asking one opened node a nested series of questions: its
 * capabilities, then its pixel formats, then the sizes of each format, then the intervals of each
 * size. Each list is read by raising an index until the driver refuses it, so any error ends that
 * list and keeps what was gathered. Ranges, which have no entries to walk, are turned into a short
 * list of sizes. The node is held open for the whole series and closed when the device has been
 * described or rejected.
 */
#include "Platform/V4L2/V4L2DeviceEnumerator.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <linux/videodev2.h>

namespace wexi {

namespace {

// A driver that never says "no more" must not hold the listing forever.
constexpr std::uint32_t maximumEnumerated = 1024;

// Sizes cameras commonly stream, offered from a range that does not list its own.
constexpr std::pair<std::uint32_t, std::uint32_t> commonSizes[] = {
    {160, 120},   {320, 180},   {320, 240},   {640, 360},   {640, 480},
    {800, 600},   {960, 540},   {1024, 768},  {1280, 720},  {1280, 960},
    {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160}, {4096, 2160},
};

// The driver's text fields have a fixed size, so the search for the terminator stops at the
// field's end, and a field without one is taken whole.
std::string text(const __u8* bytes, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes),
                       strnlen(reinterpret_cast<const char*>(bytes), size));
}

// Steps count from the minimum, not from zero: with minimum 160 and step 16, 320 fits (160 is 10
// steps) and 360 does not (200 leaves 8). The lower bound is tested first so that the unsigned
// subtraction cannot wrap, and a step of 0 never reaches the modulo.
bool onGrid(std::uint32_t value, std::uint32_t minimum, std::uint32_t maximum, std::uint32_t step) {
    return value >= minimum && value <= maximum && (step <= 1 || (value - minimum) % step == 0);
}

// Expects a size the format supports. When the driver refuses index 0 the list is empty, which
// leaves the size itself in place.
std::vector<V4L2FrameIntervalRange> frameIntervals(V4L2Node& node, std::uint32_t fourcc,
                                                   std::uint32_t width, std::uint32_t height) {
    std::vector<V4L2FrameIntervalRange> intervals;
    for (std::uint32_t index = 0; index < maximumEnumerated; ++index) {
        v4l2_frmivalenum query{};
        query.index = index;
        query.pixel_format = fourcc;
        query.width = width;
        query.height = height;
        if (node.control(VIDIOC_ENUM_FRAMEINTERVALS, &query) != 0) {
            break;
        }
        if (query.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            const V4L2Fraction interval{query.discrete.numerator, query.discrete.denominator};
            // A single interval is stored as a range whose two ends are equal, so discrete and
            // stepwise answers share one type.
            intervals.push_back({interval, interval});
            continue;
        }
        // A stepwise or continuous range is the only answer, at index 0.
        intervals.push_back({{query.stepwise.min.numerator, query.stepwise.min.denominator},
                             {query.stepwise.max.numerator, query.stepwise.max.denominator}});
        break;
    }
    return intervals;
}

// Gathers the sizes first and their intervals afterwards, because both the discrete branch and
// sizesWithin leave the intervals empty.
std::vector<V4L2FrameSize> frameSizes(V4L2Node& node, std::uint32_t fourcc) {
    std::vector<V4L2FrameSize> sizes;
    for (std::uint32_t index = 0; index < maximumEnumerated; ++index) {
        v4l2_frmsizeenum query{};
        query.index = index;
        query.pixel_format = fourcc;
        if (node.control(VIDIOC_ENUM_FRAMESIZES, &query) != 0) {
            break;
        }
        if (query.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            // A size with a zero side is skipped without ending the list; the next index is still
            // asked.
            if (query.discrete.width > 0 && query.discrete.height > 0) {
                sizes.push_back({query.discrete.width, query.discrete.height, {}});
            }
            continue;
        }
        const auto& range = query.stepwise;
        // A range describes all sizes at once, so it replaces the list and ends the enumeration.
        sizes = V4L2DeviceEnumerator::sizesWithin(range.min_width, range.max_width,
                                                  range.step_width, range.min_height,
                                                  range.max_height, range.step_height);
        break;
    }
    for (auto& size : sizes) {
        size.intervals = frameIntervals(node, fourcc, size.width, size.height);
    }
    return sizes;
}

} // namespace

std::vector<V4L2FrameSize>
V4L2DeviceEnumerator::sizesWithin(std::uint32_t minWidth, std::uint32_t maxWidth,
                                  std::uint32_t stepWidth, std::uint32_t minHeight,
                                  std::uint32_t maxHeight, std::uint32_t stepHeight) {
    std::vector<V4L2FrameSize> sizes;
    // An empty or reversed range offers nothing. Past this check the result holds at least the
    // largest size.
    if (maxWidth == 0 || maxHeight == 0 || minWidth > maxWidth || minHeight > maxHeight) {
        return sizes;
    }
    // For widths 640 to 1920 in steps of 16 and heights 480 to 1080 in steps of 8, this keeps
    // 640x480, 800x600, 1024x768, 1280x720 and 1280x960. 960x540 falls off the grid, as 60 is no
    // multiple of 8, and 1920x1080 is held back for the end so that it is not listed twice.
    for (const auto& [width, height] : commonSizes) {
        if (onGrid(width, minWidth, maxWidth, stepWidth) &&
            onGrid(height, minHeight, maxHeight, stepHeight) &&
            !(width == maxWidth && height == maxHeight)) {
            sizes.push_back({width, height, {}});
        }
    }
    sizes.push_back({maxWidth, maxHeight, {}});
    return sizes;
}

V4L2DeviceEnumerator::V4L2DeviceEnumerator(std::shared_ptr<V4L2DeviceIO> io) : io_(std::move(io)) {
    // Tests the member, since the parameter has already been moved from.
    if (!io_) {
        throw std::invalid_argument("V4L2DeviceEnumerator needs device access");
    }
}

std::vector<V4L2CaptureDevice> V4L2DeviceEnumerator::enumerate() const {
    std::vector<V4L2CaptureDevice> devices;
    for (const auto& node : io_->deviceNodes()) {
        if (auto found = device(node)) {
            devices.push_back(std::move(*found));
        }
    }
    return devices;
}

std::optional<V4L2CaptureDevice>
V4L2DeviceEnumerator::device(const std::filesystem::path& path) const {
    // The node is owned here, so every return below closes it.
    const auto node = io_->open(path);
    if (!node) {
        return std::nullopt;
    }
    v4l2_capability capability{};
    if (node->control(VIDIOC_QUERYCAP, &capability) != 0) {
        return std::nullopt;
    }
    // A device with several nodes (a camera and its metadata) says per node what it does.
    const std::uint32_t capabilities = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                           ? capability.device_caps
                                           : capability.capabilities;
    // Both flags are needed. A node with only the multi-planar capture flag is left out too, in
    // keeping with the single-planar buffer type the format query uses.
    if ((capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0 || (capabilities & V4L2_CAP_STREAMING) == 0) {
        return std::nullopt;
    }
    V4L2CaptureDevice device;
    device.node = path;
    device.driver = text(capability.driver, sizeof capability.driver);
    device.card = text(capability.card, sizeof capability.card);
    device.busInfo = text(capability.bus_info, sizeof capability.bus_info);
    // A refusal at index 0 still yields a device, with an empty format list.
    for (std::uint32_t index = 0; index < maximumEnumerated; ++index) {
        v4l2_fmtdesc query{};
        query.index = index;
        query.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (node->control(VIDIOC_ENUM_FMT, &query) != 0) {
            break;
        }
        V4L2PixelFormat format;
        format.fourcc = query.pixelformat;
        format.description = text(query.description, sizeof query.description);
        format.flags = query.flags;
        format.sizes = frameSizes(*node, query.pixelformat);
        device.formats.push_back(std::move(format));
    }
    return device;
}

} // namespace wexi
