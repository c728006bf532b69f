/*
 * Converts between the parser's Json tree and JSONValue, recursing through arrays and objects in
 * both directions and extending the path at each step, so that a failure can name the nested
 * element. Numbers become doubles on the way in, and small enough integral ones become integers
 * again on the way out: 2.0 is read as a double and written as 2.
 */
#include "RecorderProtocol/JSONValue.hpp"

#include "RecorderProtocol/JSONWriter.hpp"

#include <cmath>
#include <cstdint>

namespace wexi {

JSONValue JSONValue::decode(const Json& value, const CodingPath& path) {
    switch (value.type()) {
    case Json::value_t::null:
        return JSONValue();
    case Json::value_t::boolean:
        return JSONValue(readBool(value, path));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return JSONValue(readDouble(value, path));
    case Json::value_t::string:
        return JSONValue(readString(value, path));
    case Json::value_t::array: {
        const Json::array_t& elements = readArray(value, path);
        Array result;
        result.reserve(elements.size());
        for (std::size_t index = 0; index < elements.size(); ++index) {
            result.push_back(decode(elements[index], path.appending(index)));
        }
        return JSONValue(std::move(result));
    }
    case Json::value_t::object: {
        Object result;
        for (const auto& [key, member] : readObject(value, path)) {
            // Both maps order their keys the same way, so each new key belongs at the end and the
            // hint spares a search.
            result.emplace_hint(result.end(), key, decode(member, path.appending(key)));
        }
        return JSONValue(std::move(result));
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    // Only a document built in code holds these; no JSON text reads as them.
    throw DecodingError::typeMismatch(path, "a JSON value", value.type_name());
}

Json JSONValue::encode(const CodingPath& path) const {
    // kind() is the index of the stored alternative, so Kind and the variant must list their cases
    // in the same order; otherwise the pointers dereferenced below would be null.
    switch (kind()) {
    case Kind::object: {
        Json result = Json::object();
        for (const auto& [key, member] : *object()) {
            result.emplace(key, member.encode(path.appending(key)));
        }
        return result;
    }
    case Kind::array: {
        Json result = Json::array();
        const Array& elements = *array();
        for (std::size_t index = 0; index < elements.size(); ++index) {
            result.push_back(elements[index].encode(path.appending(index)));
        }
        return result;
    }
    case Kind::string:
        return Json(*string());
    case Kind::number: {
        const double value = *number();
        constexpr double exactIntegers = 9007199254740992.0; // 2^53
        // Up to 2^53 every integer is exact as a double, so the cast loses nothing but the sign of
        // -0.0. NaN fails the first test and infinity the second, which keeps both away from the
        // cast and sends them to writeDouble, as it does 0.5.
        if (std::trunc(value) == value && std::fabs(value) <= exactIntegers) {
            return Json(static_cast<std::int64_t>(value));
        }
        return writeDouble(value, path);
    }
    case Kind::boolean:
        return Json(*boolean());
    case Kind::null:
        break;
    }
    return Json(nullptr);
}

} // namespace wexi
