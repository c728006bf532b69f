#pragma once

#include "Platform/Base/CaseError.hpp"

namespace wexi {

enum class MarkupRendererErrorKind {
    invalidDimensions, // a side not positive, or the bitmap above the size cap
    allocationFailed   // no memory for the bitmap, or no drawing surface over it
};

// The renderer has no texts of its own: what() is the case's name for diagnostics.
template <>
struct CaseErrorTexts<MarkupRendererErrorKind> {
    static constexpr std::array<const char*, 2> texts = {"invalidDimensions", "allocationFailed"};
};

// Why markup could not be drawn for a frame.
class MarkupRendererError final : public CaseError<MarkupRendererErrorKind> {
public:
    using CaseError::CaseError;
};

} // namespace wexi
