#pragma once

#include "Platform/Base/MediaBuffers.hpp"

#include <cstdint>
#include <memory>

namespace wexi {

// Cuts a rectangle out of an NV12 picture and scales it to another size, into NV12 planes that
// the caller owns: the camera preview's pictures and the camera recording's 16:9 frames. A cut
// that keeps its size is a plain copy of rows. Not thread-safe: one thread drives it.
class NV12Transfer {
public:
    // In source pixels. Origin and sides must be even, so that the cut keeps whole 2 x 2 chroma
    // blocks.
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    struct Destination {
        std::uint8_t* luma = nullptr;
        int lumaStride = 0;
        std::uint8_t* chroma = nullptr;
        int chromaStride = 0;
        // Even.
        int width = 0;
        int height = 0;
    };

    NV12Transfer();
    ~NV12Transfer();
    NV12Transfer(const NV12Transfer&) = delete;
    NV12Transfer& operator=(const NV12Transfer&) = delete;

    // False, with nothing written, when the source is not NV12, when the cut is odd or does not
    // lie wholly inside the source, or when the destination is odd, empty or has strides shorter
    // than its rows.
    bool transfer(const PixelBuffer& source, const Rect& cut, const Destination& destination);

    // The same into a picture of the destination's size.
    bool transfer(const PixelBuffer& source, const Rect& cut, PixelBuffer& destination);

private:
    struct Scaler;
    std::unique_ptr<Scaler> scaler_;
};

} // namespace wexi
