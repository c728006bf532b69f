/*
 * Maps each preview failure to its fixed text; unavailable leaves the switch and shares the last
 * return with any unlisted value.
 */
#include "RecorderMacCore/Microphone/MicrophonePreviewError.hpp"

namespace wexi {

const char* MicrophonePreviewError::what() const noexcept {
    switch (kind_) {
    case Kind::permissionDenied:
        return "Microphone permission is not authorized.";
    case Kind::deviceNotFound:
        return "The selected microphone is unavailable.";
    case Kind::unavailable:
        break;
    }
    return "Microphone preview could not start.";
}

} // namespace wexi
