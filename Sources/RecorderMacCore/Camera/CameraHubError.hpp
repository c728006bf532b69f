#pragma once

#include <exception>

namespace wexi {

// The camera hub's failures. They have no text of their own: the description is the case's name.
class CameraHubError : public std::exception {
public:
    enum class Kind {
        permissionDenied,
        deviceNotFound,
        busy,
        streamFailed,
        invalidFormat,
        notPreviewing
    };

    explicit CameraHubError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

} // namespace wexi
