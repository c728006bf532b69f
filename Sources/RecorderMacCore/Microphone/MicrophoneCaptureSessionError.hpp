/*
 * Defines an error whose only state is its kind, so that callers can tell failures apart without
 * comparing texts.
 */
#pragma once

#include <exception>

namespace wexi {

// The microphone capture's failures, each with its fixed text.
class MicrophoneCaptureSessionError : public std::exception {
public:
    enum class Kind { deviceNotFound, unavailable };

    explicit MicrophoneCaptureSessionError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

    // Equal kinds make equal errors.
    friend bool operator==(const MicrophoneCaptureSessionError& a,
                           const MicrophoneCaptureSessionError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

} // namespace wexi
