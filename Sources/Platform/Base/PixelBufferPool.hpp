#pragma once

#include "Platform/Base/MediaBuffers.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace wexi {

// Pictures of one size and format for a producer that makes one picture a frame. A picture
// handed out comes back to the pool when its last holder lets go of it, so steady work allocates
// nothing; a picture that comes back after the pool is gone is freed.
//
// Handing out is for one thread at a time; pictures may come back on any thread.
class PixelBufferPool {
public:
    struct Attributes {
        PixelFormat format = PixelFormat::bgra;
        int width = 0;
        int height = 0;
        YCbCrRange range = YCbCrRange::video;

        friend bool operator==(const Attributes&, const Attributes&) = default;
    };

    // Pictures are allocated when first asked for, in resident memory: a pool's producer writes
    // each one whole at once, and on fresh memory that first write is what costs. Throws
    // std::invalid_argument for a size that is not positive.
    explicit PixelBufferPool(Attributes attributes);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // A picture with the pool's attributes (its pixels are whatever its last holder left), or
    // nullptr when `allocationThreshold` pictures are out already. Throws std::bad_alloc.
    std::shared_ptr<PixelBuffer> createPixelBuffer(std::size_t allocationThreshold);
    // Takes in pictures made ahead of need (with PixelBuffer::makeResident, held by nobody
    // else), so that the first ones asked for are not fresh memory. Those whose attributes are
    // not the pool's are let go of.
    void stock(std::vector<std::shared_ptr<PixelBuffer>> pictures);
    // Frees the pictures that are in the pool now; those out stay usable and come back.
    void flush();

    const Attributes& attributes() const { return attributes_; }
    // Pictures handed out and not yet back.
    std::size_t buffersInUse() const;

    // Whether a picture belongs to a pool, whose producer needs it back soon: a holder that
    // keeps pictures for long should copy such a one instead.
    static bool isPooled(const std::shared_ptr<const PixelBuffer>& buffer);

private:
    struct State;
    struct Return;

    Attributes attributes_;
    std::shared_ptr<State> state_;
};

} // namespace wexi
