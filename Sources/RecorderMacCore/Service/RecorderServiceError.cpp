/*
 * Answers what() with the name of the error's case, as a string literal, so the call allocates
 * nothing and the pointer stays valid after the error is gone.
 */
#include "RecorderMacCore/Service/RecorderServiceError.hpp"

namespace wexi {

const char* RecorderServiceError::what() const noexcept {
    switch (kind_) {
    case Kind::invalidMessage:
        return "invalidMessage";
    case Kind::alreadyRecording:
        return "alreadyRecording";
    case Kind::notRecording:
        return "notRecording";
    case Kind::deviceNotFound:
        return "deviceNotFound";
    case Kind::finalizationFailed:
        return "finalizationFailed";
    case Kind::artifactStoreUnavailable:
        break;
    }
    return "artifactStoreUnavailable";
}

} // namespace wexi
