/*
 * Paints the eight-bar background once at construction, then makes each frame by copying it into a
 * new buffer and filling the grey box over the copy. Rendering changes no member, so a frame
 * depends only on its number and the picture size.
 */
#include "RecorderMacCore/Camera/SyntheticTestPattern.hpp"

#include <algorithm>
#include <cstring>

namespace wexi {

namespace {

// NV12 holds one Cb/Cr pair per 2x2 pixels, so even edges keep neighbouring colours from sharing a
// pair.
int evenDown(int value) {
    return value / 2 * 2;
}

// Needs even, non-negative x and y, with x no greater than the clipped right edge: a negative
// width would wrap in the memset size.
void fillRect(PixelBuffer& buffer, int x, int y, int width, int height,
              SyntheticTestPattern::YCbCr colour) {
    const int right = std::min(buffer.width(), x + width);
    const int bottom = std::min(buffer.height(), y + height);
    for (int row = y; row < bottom; ++row) {
        std::memset(buffer.plane(0) + static_cast<std::size_t>(row) * buffer.stride(0) + x,
                    colour.y, static_cast<std::size_t>(right - x));
    }
    // Rounding up covers the half-used chroma row or column of an odd side.
    for (int row = y / 2; row < (bottom + 1) / 2; ++row) {
        std::uint8_t* chroma = buffer.plane(1) + static_cast<std::size_t>(row) * buffer.stride(1);
        for (int column = x / 2; column < (right + 1) / 2; ++column) {
            chroma[column * 2] = colour.cb;
            chroma[column * 2 + 1] = colour.cr;
        }
    }
}

} // namespace

SyntheticTestPattern::SyntheticTestPattern(int width, int height)
    : width_(width), height_(height), boxY_(evenDown(height * 3 / 8)),
      boxWidth_(std::max(2, evenDown(width / 8))), boxHeight_(std::max(2, evenDown(height / 4))) {
    auto background = PixelBuffer::make(PixelFormat::nv12, width, height);
    for (int bar = 0; bar < 8; ++bar) {
        const int left = evenDown(width * bar / 8);
        const int right = bar == 7 ? width : evenDown(width * (bar + 1) / 8);
        fillRect(*background, left, 0, right - left, height, bars[bar]);
    }
    background_ = std::move(background);
}

int SyntheticTestPattern::boxX(std::uint64_t frameNumber) const {
    const int travel = std::max(2, width_ - boxWidth_);
    const auto step = static_cast<std::uint64_t>(std::max(2, evenDown(width_ / 60)));
    // The remainder is taken in 64 bits before narrowing. At width 1920 the step is 32 and the
    // travel 1680: frame 52 gives 1664, frame 53 wraps to 16.
    return evenDown(static_cast<int>(frameNumber * step % static_cast<std::uint64_t>(travel)));
}

std::shared_ptr<PixelBuffer> SyntheticTestPattern::render(std::uint64_t frameNumber) const {
    auto picture = PixelBuffer::make(PixelFormat::nv12, width_, height_);
    for (int plane = 0; plane < 2; ++plane) {
        // Copies row padding too, relying on equal strides for buffers of the same format and
        // size.
        std::memcpy(picture->plane(plane), background_->plane(plane),
                    static_cast<std::size_t>(background_->stride(plane)) *
                        background_->planeHeight(plane));
    }
    fillRect(*picture, boxX(frameNumber), boxY_, boxWidth_, boxHeight_, box);
    return picture;
}

} // namespace wexi
