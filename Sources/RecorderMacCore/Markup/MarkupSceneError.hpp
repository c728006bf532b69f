#pragma once

#include "RecorderProtocol/RecorderStableErrorCode.hpp"

#include <exception>

namespace wexi {

// A live-markup failure. Its text is the stable error code the host receives for it.
class MarkupSceneError : public std::exception {
public:
    enum class Kind { invalidMessage, limitExceeded, revisionConflict, unavailable };

    explicit MarkupSceneError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    // INVALID_MESSAGE, MARKUP_LIMIT_EXCEEDED, MARKUP_REVISION_CONFLICT or MARKUP_UNAVAILABLE.
    RecorderStableErrorCode code() const noexcept;
    const char* what() const noexcept override;

private:
    Kind kind_;
};

} // namespace wexi
