#pragma once

#include "Platform/Base/CaseError.hpp"
#include "RecorderProtocol/RecorderStableErrorCode.hpp"

namespace wexi {

enum class MarkupSceneErrorKind { invalidMessage, limitExceeded, revisionConflict, unavailable };

// A markup error's text is the stable error code the host receives for it.
template <>
struct CaseErrorTexts<MarkupSceneErrorKind> {
    static constexpr std::array<const char*, 4> texts = {"INVALID_MESSAGE", "MARKUP_LIMIT_EXCEEDED",
                                                         "MARKUP_REVISION_CONFLICT",
                                                         "MARKUP_UNAVAILABLE"};
};

// A live-markup failure.
class MarkupSceneError final : public CaseError<MarkupSceneErrorKind> {
public:
    using CaseError::CaseError;

    // INVALID_MESSAGE, MARKUP_LIMIT_EXCEEDED, MARKUP_REVISION_CONFLICT or MARKUP_UNAVAILABLE.
    RecorderStableErrorCode code() const noexcept;
};

} // namespace wexi
