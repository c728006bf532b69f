#pragma once

#include <exception>

namespace wexi {

// Why a frame could not be composed. The compositor has no texts of its own; what() is the
// case's name for diagnostics.
class VideoFrameCompositorError : public std::exception {
public:
    enum class Kind {
        invalidSample,          // no picture, or a frame without timing
        unsupportedPixelFormat, // neither BGRA nor 8-bit NV12
        invalidDimensions,      // the picture's size is not the overlay's
        poolCreationFailed,     // no pool or no picture could be made
        poolExhausted,          // every picture the pool may hand out is still in use
        renderFailed,           // the blend could not be started or did not finish
        formatDescriptionFailed,
        sampleCreationFailed
    };

    explicit VideoFrameCompositorError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

} // namespace wexi
