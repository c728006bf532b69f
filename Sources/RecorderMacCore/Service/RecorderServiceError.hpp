#pragma once

#include "Platform/Base/CaseError.hpp"

namespace wexi {

enum class RecorderServiceErrorKind {
    invalidMessage,          // INVALID_MESSAGE
    alreadyRecording,        // ALREADY_RECORDING
    notRecording,            // NOT_RECORDING
    deviceNotFound,          // DEVICE_NOT_FOUND
    finalizationFailed,      // FINALIZATION_FAILED, and the session is marked failed
    artifactStoreUnavailable // INTERNAL_ERROR
};

// The host receives the stable code of the case and no diagnostic, so the texts are the names.
template <>
struct CaseErrorTexts<RecorderServiceErrorKind> {
    static constexpr std::array<const char*, 6> texts = {
        "invalidMessage", "alreadyRecording",   "notRecording",
        "deviceNotFound", "finalizationFailed", "artifactStoreUnavailable"};
};

// The service's own refusals.
class RecorderServiceError final : public CaseError<RecorderServiceErrorKind> {
public:
    using CaseError::CaseError;

    friend bool operator==(const RecorderServiceError& lhs, const RecorderServiceError& rhs) {
        return lhs.kind() == rhs.kind();
    }
};

} // namespace wexi
