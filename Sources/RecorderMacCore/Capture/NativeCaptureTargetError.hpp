#pragma once

#include <exception>

namespace wexi {

// A capture target that names no display this recorder can capture: a camera target, a bad
// region rectangle, or a display identifier that is not a native display identifier.
class NativeCaptureTargetError : public std::exception {
public:
    enum class Kind { invalidTarget };

    explicit NativeCaptureTargetError(Kind kind = Kind::invalidTarget) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return "invalidTarget"; }

    friend bool operator==(const NativeCaptureTargetError& a, const NativeCaptureTargetError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

} // namespace wexi
