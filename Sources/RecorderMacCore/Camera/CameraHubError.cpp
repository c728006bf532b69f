/*
 * Maps each failure kind to a fixed text that matches its name. The final return serves
 * notPreviewing and would also answer for a value outside the enumeration.
 */
#include "RecorderMacCore/Camera/CameraHubError.hpp"

namespace wexi {

const char* CameraHubError::what() const noexcept {
    switch (kind_) {
    case Kind::permissionDenied:
        return "permissionDenied";
    case Kind::deviceNotFound:
        return "deviceNotFound";
    case Kind::busy:
        return "busy";
    case Kind::streamFailed:
        return "streamFailed";
    case Kind::invalidFormat:
        return "invalidFormat";
    case Kind::notPreviewing:
        break;
    }
    return "notPreviewing";
}

} // namespace wexi
