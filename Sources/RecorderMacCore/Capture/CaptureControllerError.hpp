#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace wexi {

// The screen capture's failures, each with the text the host receives as a diagnostic. The
// camera recording throws insufficientDiskSpace too.
class CaptureControllerError : public std::exception {
public:
    enum class Kind {
        insufficientDiskSpace,
        alreadyStarted,
        missingCameraBubble,
        missingCursorOverlay,
        missingDisplay,
        missingVideo,
        notStarted,
        invalidRegion,
        invalidOutput,
    };

    explicit CaptureControllerError(Kind kind);
    static CaptureControllerError insufficientDiskSpace(std::int64_t missingBytes);

    Kind kind() const noexcept { return kind_; }
    // The bytes still missing; 0 for every other kind.
    std::int64_t missingBytes() const noexcept { return missingBytes_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    CaptureControllerError(Kind kind, std::int64_t missingBytes);

    Kind kind_;
    std::int64_t missingBytes_;
    std::string text_;
};

} // namespace wexi
