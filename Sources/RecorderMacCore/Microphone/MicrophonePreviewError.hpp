/*
 * Ties the preview's failure kinds to their texts through a CaseErrorTexts specialisation, while
 * the error class adds only inherited constructors.
 */
#pragma once

#include "Platform/Base/CaseError.hpp"

namespace wexi {

enum class MicrophonePreviewErrorKind { permissionDenied, deviceNotFound, unavailable };

template <>
struct CaseErrorTexts<MicrophonePreviewErrorKind> {
    // Entries follow the enumerators' order: permissionDenied 0, deviceNotFound 1, unavailable 2.
    static constexpr std::array<const char*, 3> texts = {"Microphone permission is not authorized.",
                                                         "The selected microphone is unavailable.",
                                                         "Microphone preview could not start."};
};

// The microphone level preview's failures, each with its fixed text.
class MicrophonePreviewError final : public CaseError<MicrophonePreviewErrorKind> {
public:
    using CaseError::CaseError;
};

} // namespace wexi
