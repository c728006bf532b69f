/*
 * Answers with string literals, so what() allocates nothing and its pointer stays valid after the
 * error is gone.
 */
#include "RecorderMacCore/Microphone/MicrophoneCaptureSessionError.hpp"

namespace wexi {

const char* MicrophoneCaptureSessionError::what() const noexcept {
    switch (kind_) {
    case Kind::deviceNotFound:
        return "The selected microphone is no longer available.";
    case Kind::unavailable:
        break;
    }
    return "The selected microphone could not be activated.";
}

} // namespace wexi
