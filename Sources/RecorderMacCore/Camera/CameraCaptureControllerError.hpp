#pragma once

#include "Platform/Base/CaseError.hpp"

namespace wexi {

enum class CameraCaptureControllerErrorKind { notStarted, missingVideo, invalidTarget };

// The camera recorder has no texts of its own: each case's text is its name.
template <>
struct CaseErrorTexts<CameraCaptureControllerErrorKind> {
    static constexpr std::array<const char*, 3> texts = {"notStarted", "missingVideo",
                                                         "invalidTarget"};
};

// The camera recorder's own failures; it also throws CaptureControllerError
// insufficientDiskSpace and passes its collaborators' errors on.
class CameraCaptureControllerError final : public CaseError<CameraCaptureControllerErrorKind> {
public:
    using CaseError::CaseError;
};

} // namespace wexi
