#pragma once

// Strict, typed reading of JSON values parsed by nlohmann-json. Every reader of the recorder
// goes through these functions instead of nlohmann's get<T>(), which truncates 1080.5 to 1080 and
// wraps large unsigned numbers, and every failure is a `DecodingError` of the right kind:
//
// - a required key that is missing is `keyNotFound`; a required value that is null is
//   `valueNotFound` (an optional one that is null reads as absent);
// - a JSON value of another type is `typeMismatch` (a number never reads as a bool, a string never
//   as a number);
// - a number read as an integer must have an integral value that fits a signed 64-bit integer,
//   whatever its spelling: 2, 2.0, 1e2 and -0.0 are integers (2, 2, 100, 0); 1080.5, 1e300 and
//   9223372036854775808 are not, and fail with `dataCorrupted`. A number written with a fraction
//   or an exponent is read through a double, so it must lie strictly between -2^63 and 2^63, and
//   digits beyond a double's precision are lost (2.0000000000000001 reads as 2); integers
//   written as plain digits read exactly over the whole 64-bit range;
// - a double field accepts every JSON number;
// - a vocabulary string outside its set is `dataCorrupted`.
//
// Readers take the value and the path at which it stands; they copy nothing but the strings and
// numbers they return.

#include "RecorderProtocol/CodingPath.hpp"
#include "RecorderProtocol/DecodingError.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace wexi {

using Json = nlohmann::json;

/// A string, viewed in place (valid as long as `value`).
std::string_view readStringView(const Json& value, const CodingPath& path);
std::string_view readStringView(Json&& value, const CodingPath& path) = delete;
std::string readString(const Json& value, const CodingPath& path);
bool readBool(const Json& value, const CodingPath& path);
std::int64_t readInt64(const Json& value, const CodingPath& path);
double readDouble(const Json& value, const CodingPath& path);
const Json::object_t& readObject(const Json& value, const CodingPath& path);
const Json::array_t& readArray(const Json& value, const CodingPath& path);

/// A vocabulary value: a string equal to one of its wire strings.
template <Vocabulary E>
E readVocabulary(const Json& value, const CodingPath& path) {
    const std::string_view raw = readStringView(value, path);
    if (const auto parsed = fromRawValue<E>(raw)) {
        return *parsed;
    }
    throw DecodingError::dataCorrupted(
        path, "Cannot initialize " + std::string(VocabularyTraits<E>::typeName) +
                  " from invalid value \"" + std::string(raw) + "\".");
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

/// Reads `value` as a `T`: std::string, bool, std::int64_t, double, a vocabulary, a std::vector
/// of any of these, or a record with `static T decode(const Json&, const CodingPath&)`. A null
/// record is `valueNotFound`, unless the record holds null itself (`acceptsNull`, as `JSONValue`).
template <class T>
T readValue(const Json& value, const CodingPath& path) {
    if constexpr (std::is_same_v<T, std::string>) {
        return readString(value, path);
    } else if constexpr (std::is_same_v<T, bool>) {
        return readBool(value, path);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return readInt64(value, path);
    } else if constexpr (std::is_same_v<T, double>) {
        return readDouble(value, path);
    } else if constexpr (Vocabulary<T>) {
        return readVocabulary<T>(value, path);
    } else if constexpr (IsVector<T>::value) {
        const Json::array_t& elements = readArray(value, path);
        T result;
        result.reserve(elements.size());
        for (std::size_t index = 0; index < elements.size(); ++index) {
            result.push_back(
                readValue<typename T::value_type>(elements[index], path.appending(index)));
        }
        return result;
    } else {
        if constexpr (!requires { T::acceptsNull; }) {
            if (value.is_null()) {
                throw DecodingError::valueNotFound(path, "an object");
            }
        }
        return T::decode(value, path);
    }
}

/// Reads the members of one JSON object by key.
class JSONObjectReader {
public:
    /// Fails with `typeMismatch` when `value` is not an object (`valueNotFound` when null).
    JSONObjectReader(const Json& value, const CodingPath& path)
        : members_(readObject(value, path)), path_(path) {}
    /// The reader views the value in place, so it cannot read a temporary.
    JSONObjectReader(Json&& value, const CodingPath& path) = delete;

    const CodingPath& path() const noexcept { return path_; }
    const Json::object_t& members() const noexcept { return members_; }

    /// The member's value, null included; nullptr when the key is missing.
    const Json* find(std::string_view key) const noexcept {
        const auto found = members_.find(key);
        return found == members_.end() ? nullptr : &found->second;
    }
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

    /// The member's value, null included; `keyNotFound` when the key is missing.
    const Json& member(std::string_view key) const {
        const Json* value = find(key);
        if (value == nullptr) {
            throw DecodingError::keyNotFound(path_, key);
        }
        return *value;
    }

    /// A required member read as `T` (see `readValue`).
    template <class T>
    T require(std::string_view key) const {
        return readValue<T>(member(key), path_.appending(key));
    }

    /// An optional member: missing or null reads as no value.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json* value = find(key);
        if (value == nullptr || value->is_null()) {
            return std::nullopt;
        }
        return readValue<T>(*value, path_.appending(key));
    }

    /// A required string, viewed in place.
    std::string_view requireStringView(std::string_view key) const {
        return readStringView(member(key), path_.appending(key));
    }

    /// A required nested object, to read by key in turn. The returned reader refers to this one
    /// and to `key`'s text for its failure paths: both must outlive it.
    JSONObjectReader requireObject(std::string_view key) const {
        return JSONObjectReader(member(key), path_, key);
    }
    /// An optional nested object: missing or null reads as no value.
    std::optional<JSONObjectReader> optionalObject(std::string_view key) const {
        const Json* value = find(key);
        if (value == nullptr || value->is_null()) {
            return std::nullopt;
        }
        return JSONObjectReader(*value, path_, key);
    }
    /// A required array, viewed in place; read its elements with `readValue` and
    /// `path().appending(key).appending(index)`.
    const Json::array_t& requireArray(std::string_view key) const {
        return readArray(member(key), path_.appending(key));
    }

private:
    JSONObjectReader(const Json& value, const CodingPath& parent, std::string_view key)
        : members_(readObject(value, parent.appending(key))), path_(parent.appending(key)) {}

    const Json::object_t& members_;
    CodingPath path_;
};

/// The strict key rule of the markup records: `value` must be an object (else `typeMismatch`)
/// whose keys all lie in `allowed` (else the invalid-payload failure). Allowed keys may be
/// missing; their values are the caller's to check.
void requireOnlyKeys(const Json& value, std::initializer_list<std::string_view> allowed,
                     const CodingPath& path = {});

/// An opaque identifier of the host: 1 to 256 bytes, each an ASCII letter, digit, '-', '.', '_'
/// or ':'.
bool isOpaqueID(std::string_view text) noexcept;

} // namespace wexi
