#pragma once

#include "Platform/V4L2/V4L2CaptureDevice.hpp"
#include "Platform/V4L2/V4L2DeviceIO.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace wexi {

// Lists the cameras that V4L2 offers: every node that captures video and streams, with its
// pixel formats (VIDIOC_ENUM_FMT), their frame sizes (VIDIOC_ENUM_FRAMESIZES) and the frame
// intervals of each size (VIDIOC_ENUM_FRAMEINTERVALS), in the driver's order. A node that cannot
// be opened or queried is left out; nothing is streamed, so no camera light comes on.
class V4L2DeviceEnumerator {
public:
    // Sizes offered for a stepwise or continuous range: the common ones that lie in it on its
    // grid, then its largest.
    static std::vector<V4L2FrameSize> sizesWithin(std::uint32_t minWidth, std::uint32_t maxWidth,
                                                  std::uint32_t stepWidth, std::uint32_t minHeight,
                                                  std::uint32_t maxHeight,
                                                  std::uint32_t stepHeight);

    explicit V4L2DeviceEnumerator(std::shared_ptr<V4L2DeviceIO> io);

    std::vector<V4L2CaptureDevice> enumerate() const;

    // The device at that node, when it is a camera.
    std::optional<V4L2CaptureDevice> device(const std::filesystem::path& node) const;

private:
    std::shared_ptr<V4L2DeviceIO> io_;
};

} // namespace wexi
