#pragma once

#include "Platform/Base/MediaBuffers.hpp"

#include <cstdint>
#include <memory>

namespace wexi {

// The picture of the synthetic camera: eight vertical colour bars (white, yellow, cyan, green,
// magenta, red, blue, black, in video-range BT.709 NV12) with a grey box that moves across the
// middle, one sixtieth of the width a frame, so that successive frames differ and a stuck picture
// shows.
class SyntheticTestPattern {
public:
    struct YCbCr {
        std::uint8_t y = 0;
        std::uint8_t cb = 0;
        std::uint8_t cr = 0;
        friend bool operator==(const YCbCr&, const YCbCr&) = default;
    };
    static constexpr YCbCr bars[8] = {{235, 128, 128}, {219, 16, 138}, {188, 154, 16},
                                      {173, 42, 26},   {78, 214, 230}, {63, 102, 240},
                                      {32, 240, 118},  {16, 128, 128}};
    static constexpr YCbCr box = {126, 128, 128};

    // Sides must be positive; odd sides are filled to the last pixel.
    SyntheticTestPattern(int width, int height);

    // A new picture for that frame number; its pixels are not touched again by the pattern.
    std::shared_ptr<PixelBuffer> render(std::uint64_t frameNumber) const;

    // Where the box is in that frame, in pixels (even coordinates).
    int boxX(std::uint64_t frameNumber) const;
    int boxY() const { return boxY_; }
    int boxWidth() const { return boxWidth_; }
    int boxHeight() const { return boxHeight_; }

private:
    int width_;
    int height_;
    int boxY_;
    int boxWidth_;
    int boxHeight_;
    std::shared_ptr<const PixelBuffer> background_;
};

} // namespace wexi
