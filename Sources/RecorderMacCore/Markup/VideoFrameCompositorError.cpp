/*
 * Maps the error's kind to a string literal, so the returned pointer stays valid even after the
 * error object is gone.
 */
#include "RecorderMacCore/Markup/VideoFrameCompositorError.hpp"

namespace wexi {

const char* VideoFrameCompositorError::what() const noexcept {
    switch (kind_) {
    case Kind::invalidSample:
        return "invalidSample";
    case Kind::unsupportedPixelFormat:
        return "unsupportedPixelFormat";
    case Kind::invalidDimensions:
        return "invalidDimensions";
    case Kind::poolCreationFailed:
        return "poolCreationFailed";
    case Kind::poolExhausted:
        return "poolExhausted";
    case Kind::renderFailed:
        return "renderFailed";
    case Kind::formatDescriptionFailed:
        return "formatDescriptionFailed";
    case Kind::sampleCreationFailed:
        // Leaves the switch for the final return, which also gives the function a result for a
        // value outside the enum.
        break;
    }
    return "sampleCreationFailed";
}

} // namespace wexi
