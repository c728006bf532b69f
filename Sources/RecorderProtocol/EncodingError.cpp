/*
 * Builds encoding failures: the factories supply the rejected value, its path and a description,
 * and the constructor composes the text for what().
 */
#include "RecorderProtocol/EncodingError.hpp"

#include "RecorderProtocol/DecodingError.hpp"

#include <utility>

namespace wexi {

EncodingError::EncodingError(Value value, std::vector<std::string> codingPath,
                             std::string description)
    : value_(std::move(value)), codingPath_(std::move(codingPath)),
      description_(std::move(description)) {
    what_ = description_;
    if (!codingPath_.empty()) {
        what_ += " (at " + CodingPath::describe(codingPath_) + ")";
    }
}

EncodingError EncodingError::nonFinite(double value, const CodingPath& path) {
    return EncodingError(value, path.components(),
                         "A number that is not finite cannot be written.");
}

// Shares its description with DecodingError::invalidPayload() but keeps the path and the radius,
// so the caller can still tell which value was refused.
EncodingError EncodingError::invalidMarkupRadius(std::int64_t radius, const CodingPath& path) {
    return EncodingError(radius, path.components(), std::string(invalidMarkupPayloadDescription));
}

} // namespace wexi
