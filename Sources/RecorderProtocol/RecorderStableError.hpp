#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/RecorderStableErrorCode.hpp"

#include <optional>
#include <string>

namespace wexi {

/// The error object of a failed result or of an event: a stable code and, when there is one, a
/// free diagnostic text.
struct RecorderStableError {
    RecorderStableErrorCode code;
    std::optional<std::string> diagnostic;

    RecorderStableError(RecorderStableErrorCode code_,
                        std::optional<std::string> diagnostic_ = std::nullopt)
        : code(code_), diagnostic(std::move(diagnostic_)) {}

    /// Reads "code" (required, one of the 24 wire strings) and "diagnostic" (optional); other
    /// keys are ignored.
    static RecorderStableError decode(const Json& value, const CodingPath& path = {});
    /// Writes "code", and "diagnostic" only when present.
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const RecorderStableError&, const RecorderStableError&) = default;
};

} // namespace wexi
