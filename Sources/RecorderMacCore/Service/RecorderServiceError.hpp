#pragma once

#include <exception>

namespace wexi {

// The service's own refusals. They carry no text of their own: the host receives the stable
// code of the case and no diagnostic.
class RecorderServiceError : public std::exception {
public:
    enum class Kind {
        invalidMessage,          // INVALID_MESSAGE
        alreadyRecording,        // ALREADY_RECORDING
        notRecording,            // NOT_RECORDING
        deviceNotFound,          // DEVICE_NOT_FOUND
        finalizationFailed,      // FINALIZATION_FAILED, and the session is marked failed
        artifactStoreUnavailable // INTERNAL_ERROR
    };

    explicit RecorderServiceError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

    friend bool operator==(const RecorderServiceError& lhs, const RecorderServiceError& rhs) {
        return lhs.kind_ == rhs.kind_;
    }

private:
    Kind kind_;
};

} // namespace wexi
