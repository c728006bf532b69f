#pragma once

#include "Platform/Base/CaseError.hpp"

namespace wexi {

enum class MicrophoneCaptureSessionErrorKind { deviceNotFound, unavailable };

template <>
struct CaseErrorTexts<MicrophoneCaptureSessionErrorKind> {
    static constexpr std::array<const char*, 2> texts = {
        "The selected microphone is no longer available.",
        "The selected microphone could not be activated."};
};

// The microphone capture's failures, each with its fixed text.
class MicrophoneCaptureSessionError final : public CaseError<MicrophoneCaptureSessionErrorKind> {
public:
    using CaseError::CaseError;

    friend bool operator==(const MicrophoneCaptureSessionError& a,
                           const MicrophoneCaptureSessionError& b) {
        return a.kind() == b.kind();
    }
};

} // namespace wexi
