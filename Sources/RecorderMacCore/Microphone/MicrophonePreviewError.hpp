#pragma once

#include <exception>

namespace wexi {

// The microphone level preview's failures, each with its fixed text.
class MicrophonePreviewError : public std::exception {
public:
    enum class Kind { permissionDenied, deviceNotFound, unavailable };

    explicit MicrophonePreviewError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

} // namespace wexi
