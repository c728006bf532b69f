#pragma once

#include <cstdint>

namespace wexi {

// Converts full-range BGRA pixels to limited-range BT.709 NV12, the encoder's own layout: luma
// per pixel, Cb and Cr interleaved per 2 × 2 block from the block's mean colour. Width and
// height must be even. Screen frames take this path on every frame, so it runs with AVX2 where
// the processor has it rather than through swscale's general (and on this path scalar)
// converter. Nothing beyond `width` bytes of a luma row or `width` bytes of a chroma row is
// written.
void convertBGRAToNV12(const std::uint8_t* bgra, int bgraStride, int width, int height,
                       std::uint8_t* luma, int lumaStride, std::uint8_t* chroma, int chromaStride);

// The same conversion without processor-specific instructions: what machines without AVX2 run,
// and the values the fast path must give.
void convertBGRAToNV12Portable(const std::uint8_t* bgra, int bgraStride, int width, int height,
                               std::uint8_t* luma, int lumaStride, std::uint8_t* chroma,
                               int chromaStride);

} // namespace wexi
