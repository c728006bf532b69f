#pragma once

#include "RecorderProtocol/CodingPath.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace wexi {

/// A failure to write a value as JSON. It is raised before anything of the message is written:
/// a double that is not finite (JSON has no NaN or infinity), or a markup radius outside its
/// range ("Invalid markup payload.").
class EncodingError : public std::exception {
public:
    enum class Kind { invalidValue };
    /// The value that could not be written.
    using Value = std::variant<std::int64_t, double, std::string>;

    EncodingError(Value value, std::vector<std::string> codingPath, std::string description);

    /// A double that JSON cannot hold.
    static EncodingError nonFinite(double value, const CodingPath& path);
    /// A markup radius outside 0...65535.
    static EncodingError invalidMarkupRadius(std::int64_t radius, const CodingPath& path);

    Kind kind() const noexcept { return Kind::invalidValue; }
    const Value& value() const noexcept { return value_; }
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    Value value_;
    std::vector<std::string> codingPath_;
    std::string description_;
    std::string what_;
};

} // namespace wexi
