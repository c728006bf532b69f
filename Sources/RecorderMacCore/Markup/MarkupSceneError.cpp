#include "RecorderMacCore/Markup/MarkupSceneError.hpp"

namespace wexi {

RecorderStableErrorCode MarkupSceneError::code() const noexcept {
    switch (kind_) {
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

const char* MarkupSceneError::what() const noexcept {
    // The vocabulary's strings are literals, so the view ends in a terminating zero.
    return rawValue(code()).data();
}

} // namespace wexi
