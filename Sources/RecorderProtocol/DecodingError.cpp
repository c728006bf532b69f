/*
 * Builds decoding failures. The static factories fix the kind and word the description, and the
 * one constructor joins that description with the coding path into the text that what() returns.
 */
#include "RecorderProtocol/DecodingError.hpp"

#include <utility>

namespace wexi {

DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath,
                             std::string description)
    : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description)) {
    // Reads the members because the parameters have already been moved from. The full text is
    // stored here so that what() can hand out a pointer that stays valid as long as the error is
    // unchanged, without allocating.
    what_ = description_;
    if (!codingPath_.empty()) {
        what_ += " (at " + CodingPath::describe(codingPath_) + ")";
    }
}

DecodingError DecodingError::invalidPayload() {
    return DecodingError(Kind::dataCorrupted, {}, std::string(invalidMarkupPayloadDescription));
}

DecodingError DecodingError::keyNotFound(const CodingPath& path, std::string_view key) {
    return DecodingError(Kind::keyNotFound, path.components(),
                         "No value for the required key \"" + std::string(key) + "\".");
}

DecodingError DecodingError::valueNotFound(const CodingPath& path, std::string_view expected) {
    return DecodingError(Kind::valueNotFound, path.components(),
                         "Expected " + std::string(expected) + " but found null.");
}

DecodingError DecodingError::typeMismatch(const CodingPath& path, std::string_view expected,
                                          std::string_view found) {
    return DecodingError(Kind::typeMismatch, path.components(),
                         "Expected " + std::string(expected) + " but found " + std::string(found) +
                             ".");
}

DecodingError DecodingError::dataCorrupted(const CodingPath& path, std::string description) {
    return DecodingError(Kind::dataCorrupted, path.components(), std::move(description));
}

// The kind alone is not enough: a number that does not fit 64 bits is also dataCorrupted, but its
// description differs.
bool DecodingError::isInvalidPayload() const noexcept {
    return kind_ == Kind::dataCorrupted && codingPath_.empty() &&
           description_ == invalidMarkupPayloadDescription;
}

} // namespace wexi
