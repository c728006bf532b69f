#pragma once

#include <stdexcept>
#include <string>

namespace wexi {

// Why a V4L2 stream could not be opened or started, or why it ended on its own.
class V4L2StreamError : public std::runtime_error {
public:
    enum class Kind {
        // The node is not there (any more), or is not a camera that streams.
        deviceNotFound,
        // The process may not open the node.
        permissionDenied,
        // Another process streams from the device or holds its buffers.
        busy,
        // The driver does not stream that pixel format and size.
        invalidFormat,
        // Anything else the driver refused, or a stream that broke.
        streamFailed,
        // The device went away while it streamed.
        deviceLost,
    };

    V4L2StreamError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace wexi
