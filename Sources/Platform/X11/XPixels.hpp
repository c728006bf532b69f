#pragma once

// Internal to the X11 layer: the few pixel operations a frame needs, on 4-byte B, G, R, A
// pixels.

#include <cstdint>

namespace wexi {

void copyPixels(std::uint8_t* target, int targetStride, const std::uint8_t* source,
                int sourceStride, int width, int height);

void fillBlack(std::uint8_t* target, int targetStride, int width, int height);

// Source over target, the source's colours premultiplied by its alpha (as XFixes cursor images
// and 32-bit windows hold them).
void blendPremultiplied(std::uint8_t* target, int targetStride, const std::uint8_t* source,
                        int sourceStride, int width, int height);

} // namespace wexi
