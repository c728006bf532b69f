/*
 * Copies, blackens and blends rectangles of 4-byte pixels row by row. Strides count bytes and are
 * independent of the width, so a part of a larger picture is reached by passing its first pixel's
 * address. Nothing is clipped: the rectangle must lie within the buffers.
 */
#include "Platform/X11/XPixels.hpp"

#include <cstddef>
#include <cstring>

namespace wexi {

void copyPixels(std::uint8_t* target, int targetStride, const std::uint8_t* source,
                int sourceStride, int width, int height) {
    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        std::memcpy(target + static_cast<std::ptrdiff_t>(y) * targetStride,
                    source + static_cast<std::ptrdiff_t>(y) * sourceStride, rowBytes);
}

// Clears all four bytes, so alpha becomes 0 too.
void fillBlack(std::uint8_t* target, int targetStride, int width, int height) {
    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        std::memset(target + static_cast<std::ptrdiff_t>(y) * targetStride, 0, rowBytes);
}

void blendPremultiplied(std::uint8_t* target, int targetStride, const std::uint8_t* source,
                        int sourceStride, int width, int height) {
    for (int y = 0; y < height; ++y) {
        std::uint8_t* to = target + static_cast<std::ptrdiff_t>(y) * targetStride;
        const std::uint8_t* from = source + static_cast<std::ptrdiff_t>(y) * sourceStride;
        for (int x = 0; x < width; ++x, to += 4, from += 4) {
            const unsigned alpha = from[3];
            if (alpha == 0)
                continue;
            const unsigned keep = 255 - alpha;
            // With alpha 128, a source byte of 100 and a target byte of 200: 200 * 127 + 128 =
            // 25528, which scales to 100, giving 200.
            for (int c = 0; c < 4; ++c) {
                // x / 255 rounded, exactly, for x up to 255 * 255.
                const unsigned scaled = to[c] * keep + 128;
                const unsigned value = from[c] + ((scaled + (scaled >> 8)) >> 8);
                // The cap matters only for a source byte larger than its alpha, which would
                // otherwise wrap around.
                to[c] = static_cast<std::uint8_t>(value > 255 ? 255 : value);
            }
        }
    }
}

} // namespace wexi
