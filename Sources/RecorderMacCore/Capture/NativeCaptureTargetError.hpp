#pragma once

#include "Platform/Base/CaseError.hpp"

namespace wexi {

enum class NativeCaptureTargetErrorKind { invalidTarget };

template <>
struct CaseErrorTexts<NativeCaptureTargetErrorKind> {
    static constexpr std::array<const char*, 1> texts = {"invalidTarget"};
};

// A capture target that names no display this recorder can capture: a camera target, a bad
// region rectangle, or a display identifier that is not a native display identifier.
class NativeCaptureTargetError final : public CaseError<NativeCaptureTargetErrorKind> {
public:
    using CaseError::CaseError;
    NativeCaptureTargetError() noexcept : CaseError(Kind::invalidTarget) {}

    friend bool operator==(const NativeCaptureTargetError& a, const NativeCaptureTargetError& b) {
        return a.kind() == b.kind();
    }
};

} // namespace wexi
