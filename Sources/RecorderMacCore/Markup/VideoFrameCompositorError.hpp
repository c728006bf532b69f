#pragma once

#include "Platform/Base/CaseError.hpp"

namespace wexi {

enum class VideoFrameCompositorErrorKind {
    invalidSample,          // no picture, or a frame without timing
    unsupportedPixelFormat, // neither BGRA nor 8-bit NV12
    invalidDimensions,      // the picture's size is not the overlay's
    poolCreationFailed,     // no pool or no picture could be made
    poolExhausted,          // every picture the pool may hand out is still in use
    renderFailed,           // the blend could not be started or did not finish
    formatDescriptionFailed,
    sampleCreationFailed
};

// The compositor has no texts of its own: what() is the case's name for diagnostics.
template <>
struct CaseErrorTexts<VideoFrameCompositorErrorKind> {
    static constexpr std::array<const char*, 8> texts = {
        "invalidSample",           "unsupportedPixelFormat", "invalidDimensions",
        "poolCreationFailed",      "poolExhausted",          "renderFailed",
        "formatDescriptionFailed", "sampleCreationFailed"};
};

// Why a frame could not be composed.
class VideoFrameCompositorError final : public CaseError<VideoFrameCompositorErrorKind> {
public:
    using CaseError::CaseError;
};

} // namespace wexi
