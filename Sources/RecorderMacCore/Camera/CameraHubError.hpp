#pragma once

#include "Platform/Base/CaseError.hpp"

namespace wexi {

enum class CameraHubErrorKind {
    permissionDenied,
    deviceNotFound,
    busy,
    streamFailed,
    invalidFormat,
    notPreviewing
};

// The hub has no texts of its own: each case's text is its name.
template <>
struct CaseErrorTexts<CameraHubErrorKind> {
    static constexpr std::array<const char*, 6> texts = {
        "permissionDenied", "deviceNotFound", "busy",
        "streamFailed",     "invalidFormat",  "notPreviewing"};
};

// The camera hub's failures.
class CameraHubError final : public CaseError<CameraHubErrorKind> {
public:
    using CaseError::CaseError;
};

} // namespace wexi
