#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "RecorderMacCore/Markup/MarkupRenderedSurface.hpp"

#include <memory>

namespace wexi {

// The pixel work of one composition: a markup bitmap laid over a screen picture (source-over
// with the bitmap's premultiplied alpha, in exact integer arithmetic) into a BGRA destination.
// A BGRA source is copied where the bitmap holds nothing and blended only where it does; an
// NV12 source is converted to BGRA (BT.709, its own range) on the way.
//
// Immutable; run() may be called on any thread, once the caller owns the destination.
class VideoFrameRenderTask {
public:
    // Throws std::invalid_argument when the three are missing or differ in size, the destination
    // is not BGRA, or the source is neither BGRA nor NV12.
    VideoFrameRenderTask(std::shared_ptr<const PixelBuffer> source,
                         std::shared_ptr<const MarkupRenderedSurface> overlay,
                         std::shared_ptr<PixelBuffer> destination);

    void run() const;

    const std::shared_ptr<const PixelBuffer>& source() const noexcept { return source_; }
    const std::shared_ptr<const MarkupRenderedSurface>& overlay() const noexcept {
        return overlay_;
    }
    const std::shared_ptr<PixelBuffer>& destination() const noexcept { return destination_; }

private:
    std::shared_ptr<const PixelBuffer> source_;
    std::shared_ptr<const MarkupRenderedSurface> overlay_;
    std::shared_ptr<PixelBuffer> destination_;
};

} // namespace wexi
