#pragma once

#include "RecorderProtocol/CodingPath.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace wexi {

/// The description of every failed strict check of the host protocol (markup records, opaque
/// identifiers, checked command arguments, checked result values). It never names the key or the
/// value that broke the rule.
inline constexpr std::string_view invalidMarkupPayloadDescription = "Invalid markup payload.";

/// A failure to read a value from JSON. Every reader of the recorder throws this one type, so the
/// four ways of failing stay apart for callers and tests:
/// - `keyNotFound`: a required key is missing;
/// - `valueNotFound`: a required value is null;
/// - `typeMismatch`: the JSON value has another type than the field (a string where a number
///   belongs, an array where an object belongs);
/// - `dataCorrupted`: the value has the right JSON type but cannot be used: a number that is not
///   an integer or does not fit 64 bits, a string outside its vocabulary, bytes that are not
///   JSON, and the invalid-payload failure of the strict checks (`invalidPayload()`), which has an
///   empty coding path and the description "Invalid markup payload.".
class DecodingError : public std::exception {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description);

    /// The failure of every strict check.
    static DecodingError invalidPayload();
    static DecodingError keyNotFound(const CodingPath& path, std::string_view key);
    static DecodingError valueNotFound(const CodingPath& path, std::string_view expected);
    static DecodingError typeMismatch(const CodingPath& path, std::string_view expected,
                                      std::string_view found);
    static DecodingError dataCorrupted(const CodingPath& path, std::string description);

    Kind kind() const noexcept { return kind_; }
    /// The keys and indices from the top-level value to the failing one (for `keyNotFound`, to
    /// the object that lacks the key).
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
    const std::string& description() const noexcept { return description_; }
    bool isInvalidPayload() const noexcept;

    /// The description, followed by the coding path when there is one.
    const char* what() const noexcept override { return what_.c_str(); }

    friend bool operator==(const DecodingError& lhs, const DecodingError& rhs) noexcept {
        return lhs.kind_ == rhs.kind_ && lhs.codingPath_ == rhs.codingPath_ &&
               lhs.description_ == rhs.description_;
    }

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string description_;
    std::string what_;
};

} // namespace wexi
