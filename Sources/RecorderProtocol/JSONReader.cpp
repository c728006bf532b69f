/*
 * Turns parsed JSON values into plain C++ values, checking the stored type before touching the
 * contents. The typed readers hand a value of the wrong type to throwMismatch, which tells null
 * from a real mismatch, while a number with no 64-bit integer value goes to throwNotAnInteger. The
 * string view, object and array readers return views into the value, which must outlive them. Two
 * strict checks close the set: requireOnlyKeys throws, whereas isOpaqueID only answers and leaves
 * the failure to its caller.
 */
#include "RecorderProtocol/JSONReader.hpp"

#include <cmath>

namespace wexi {
namespace {

// Nouns for failure texts, as a reader of the message would name the JSON types.
constexpr std::string_view kString = "a string";
constexpr std::string_view kBool = "a boolean";
constexpr std::string_view kInteger = "an integer";
constexpr std::string_view kNumber = "a number";
constexpr std::string_view kObject = "an object";
constexpr std::string_view kArray = "an array";

// Never returns, so readers can end in a call to it without a return statement. The string "5"
// given to readInt64 fails with "Expected an integer but found string."; null given to it fails
// with valueNotFound instead.
[[noreturn]] void throwMismatch(const Json& value, const CodingPath& path,
                                std::string_view expected) {
    if (value.is_null()) {
        throw DecodingError::valueNotFound(path, expected);
    }
    throw DecodingError::typeMismatch(path, expected, value.type_name());
}

// Takes the number as text because the callers hold it in different forms, an unsigned integer or
// a double.
[[noreturn]] void throwNotAnInteger(const CodingPath& path, std::string_view number) {
    throw DecodingError::dataCorrupted(path, "The number " + std::string(number) +
                                                 " is not an integer that fits 64 bits.");
}

} // namespace

std::string_view readStringView(const Json& value, const CodingPath& path) {
    // get_ptr yields null for another stored type and converts nothing.
    if (const auto* text = value.get_ptr<const Json::string_t*>()) {
        return *text;
    }
    throwMismatch(value, path, kString);
}

std::string readString(const Json& value, const CodingPath& path) {
    return std::string(readStringView(value, path));
}

bool readBool(const Json& value, const CodingPath& path) {
    if (const auto* flag = value.get_ptr<const Json::boolean_t*>()) {
        return *flag;
    }
    throwMismatch(value, path, kBool);
}

// nlohmann's is_number_integer() and get_ptr<number_integer_t*>() also answer for unsigned
// numbers, so the readers of numbers tell the three kinds apart by type().
std::int64_t readInt64(const Json& value, const CodingPath& path) {
    switch (value.type()) {
    case Json::value_t::number_integer:
        return *value.get_ptr<const Json::number_integer_t*>();
    case Json::value_t::number_unsigned: {
        const auto number = *value.get_ptr<const Json::number_unsigned_t*>();
        // Must precede the cast: 9223372036854775807 passes, while 9223372036854775808 would turn
        // into a negative number.
        if (number > static_cast<std::uint64_t>(INT64_MAX)) {
            throwNotAnInteger(path, std::to_string(number));
        }
        return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
        const double number = *value.get_ptr<const Json::number_float_t*>();
        // 2^63 is exact as a double. -2^63 itself is refused here: nlohmann turns integer texts
        // just below INT64_MIN (-9223372036854775809) into this double, and they do not fit.
        constexpr double limit = 9223372036854775808.0;
        // The range test guards the cast, since converting a double outside the 64-bit range is
        // undefined. For example, 1e2 arrives as 100.0 and gives 100, 1080.5 differs from its
        // truncation 1080 and is refused, and 2^63 fails the strict upper bound because the
        // largest value is 2^63 - 1.
        if (std::isfinite(number) && std::trunc(number) == number && number > -limit &&
            number < limit) {
            return static_cast<std::int64_t>(number);
        }
        throwNotAnInteger(path, value.dump());
    }
    default:
        throwMismatch(value, path, kInteger);
    }
}

double readDouble(const Json& value, const CodingPath& path) {
    switch (value.type()) {
    case Json::value_t::number_float:
        return *value.get_ptr<const Json::number_float_t*>();
    // Integers beyond 2^53 in magnitude may round here: 9007199254740993 becomes 9007199254740992.
    case Json::value_t::number_integer:
        return static_cast<double>(*value.get_ptr<const Json::number_integer_t*>());
    case Json::value_t::number_unsigned:
        return static_cast<double>(*value.get_ptr<const Json::number_unsigned_t*>());
    default:
        throwMismatch(value, path, kNumber);
    }
}

const Json::object_t& readObject(const Json& value, const CodingPath& path) {
    if (const auto* members = value.get_ptr<const Json::object_t*>()) {
        return *members;
    }
    throwMismatch(value, path, kObject);
}

const Json::array_t& readArray(const Json& value, const CodingPath& path) {
    if (const auto* elements = value.get_ptr<const Json::array_t*>()) {
        return *elements;
    }
    throwMismatch(value, path, kArray);
}

void requireOnlyKeys(const Json& value, std::initializer_list<std::string_view> allowed,
                     const CodingPath& path) {
    const auto* members = value.get_ptr<const Json::object_t*>();
    if (members == nullptr) {
        // Even null is a type mismatch here: the rule needs an object to look at.
        throw DecodingError::typeMismatch(path, kObject, value.type_name());
    }
    // Walks the keys that are present, not the allowed list, so a missing key goes unnoticed and
    // an empty object always passes. The failure for an unknown key carries no path, unlike the
    // type mismatch above.
    for (const auto& member : *members) {
        bool known = false;
        for (const std::string_view key : allowed) {
            if (member.first == key) {
                known = true;
                break;
            }
        }
        if (!known) {
            throw DecodingError::invalidPayload();
        }
    }
}

bool isOpaqueID(std::string_view text) noexcept {
    // Empty text has to be refused here, because the loop below would accept it. The limit counts
    // bytes: 256 pass, 257 do not.
    if (text.empty() || text.size() > 256) {
        return false;
    }
    for (const char byte : text) {
        // Explicit ranges keep the answer independent of the locale. Bytes of a non-ASCII
        // character lie outside them whether char is signed or not.
        const bool allowed = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                             (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                             byte == '_' || byte == ':';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

} // namespace wexi
