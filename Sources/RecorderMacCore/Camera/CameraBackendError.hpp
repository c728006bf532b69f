#pragma once

#include <stdexcept>
#include <string>

namespace wexi {

// The failures of a camera backend: opening a camera and streaming from it.
class CameraBackendError : public std::runtime_error {
public:
    enum class Kind {
        // No camera with that unique id is present.
        deviceNotFound,
        // The camera is in use by another capture that does not share it.
        busy,
        // The camera has no format at that index, or cannot stream it at that rate.
        invalidFormat,
        // The camera was there but its stream could not be started or broke.
        streamFailed,
        // The camera went away while it streamed.
        deviceLost,
        // The process may not open cameras.
        permissionDenied,
    };

    CameraBackendError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace wexi
