#include "RecorderMacCore/Markup/MarkupSceneError.hpp"

namespace wexi {

RecorderStableErrorCode MarkupSceneError::code() const noexcept {
    switch (kind()) {
    case Kind::invalidMessage:
        return RecorderStableErrorCode::invalidMessage;
    case Kind::limitExceeded:
        return RecorderStableErrorCode::markupLimitExceeded;
    case Kind::revisionConflict:
        return RecorderStableErrorCode::markupRevisionConflict;
    case Kind::unavailable:
        break;
    }
    return RecorderStableErrorCode::markupUnavailable;
}

} // namespace wexi
