#pragma once

#include "RecorderProtocol/CodingPath.hpp"
#include "RecorderProtocol/JSONReader.hpp"

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace wexi {

/// A free-form JSON value, as a result's "value" carries it. Every number is a double, integers
/// included (one beyond 2^53 loses precision). Objects compare by their set of keys and the value
/// under each, whatever the order they were written in.
class JSONValue {
public:
    using Object = std::map<std::string, JSONValue, std::less<>>;
    using Array = std::vector<JSONValue>;
    enum class Kind { object, array, string, number, boolean, null };

    JSONValue() noexcept : storage_(nullptr) {}
    JSONValue(std::nullptr_t) noexcept : storage_(nullptr) {}
    JSONValue(Object members) : storage_(std::move(members)) {}
    JSONValue(Array elements) : storage_(std::move(elements)) {}
    JSONValue(std::string text) : storage_(std::move(text)) {}
    JSONValue(const char* text) : storage_(std::string(text)) {}
    JSONValue(double number) noexcept : storage_(number) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) JSONValue(T number)
    noexcept : storage_(static_cast<double>(number)) {}
    JSONValue(bool flag) noexcept : storage_(flag) {}

    /// Null is a value of its own here, not a missing one (see `readValue`).
    static constexpr bool acceptsNull = true;

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }

    /// The contents of the case; nullptr for another case.
    const Object* object() const noexcept { return std::get_if<Object>(&storage_); }
    const Array* array() const noexcept { return std::get_if<Array>(&storage_); }
    const std::string* string() const noexcept { return std::get_if<std::string>(&storage_); }
    const double* number() const noexcept { return std::get_if<double>(&storage_); }
    const bool* boolean() const noexcept { return std::get_if<bool>(&storage_); }

    /// Reads any JSON value: null, a boolean, any number (as a double), a string, an array or an
    /// object of such values.
    static JSONValue decode(const Json& value, const CodingPath& path = {});
    /// Writes the value; `EncodingError` when a number in it is not finite. Integral numbers up
    /// to 2^53 are written without a fraction.
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const JSONValue& lhs, const JSONValue& rhs) {
        return lhs.storage_ == rhs.storage_;
    }

private:
    std::variant<Object, Array, std::string, double, bool, std::nullptr_t> storage_;
};

} // namespace wexi
