/*
 * Translates an error's kind into its stable code by using the enum value as an index.
 */
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"

#include <array>
#include <cstddef>

namespace wexi {

RecorderStableErrorCode MarkupSceneError::code() const noexcept {
    // In case order.
    static constexpr std::array<RecorderStableErrorCode, 4> codes = {
        RecorderStableErrorCode::invalidMessage, RecorderStableErrorCode::markupLimitExceeded,
        RecorderStableErrorCode::markupRevisionConflict,
        RecorderStableErrorCode::markupUnavailable};
    // Catches a differing number of texts and codes, but not entries in the wrong order.
    static_assert(codes.size() == CaseErrorTexts<Kind>::texts.size());
    return codes[static_cast<std::size_t>(kind())];
}

} // namespace wexi
