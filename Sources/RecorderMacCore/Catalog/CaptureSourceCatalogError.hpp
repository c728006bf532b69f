#pragma once

#include "Platform/Base/CaseError.hpp"

namespace wexi {

enum class CaptureSourceCatalogErrorKind { sourceNotFound };

template <>
struct CaseErrorTexts<CaptureSourceCatalogErrorKind> {
    static constexpr std::array<const char*, 1> texts = {"sourceNotFound"};
};

// A source identifier that the catalogue does not hold, or one that names a source of another
// kind. It has no text of its own, so its description is the case's name.
class CaptureSourceCatalogError final : public CaseError<CaptureSourceCatalogErrorKind> {
public:
    using CaseError::CaseError;
    CaptureSourceCatalogError() noexcept : CaseError(Kind::sourceNotFound) {}
};

} // namespace wexi
