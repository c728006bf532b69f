#pragma once

// Writing of protocol records: each record builds an nlohmann::json value (see JSONLine.hpp for
// turning a message into a line). A value that JSON cannot carry throws `EncodingError` while
// the value is built, so a message that cannot be written is never written in part.

#include "RecorderProtocol/CodingPath.hpp"
#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace wexi {

/// A double as a JSON number; `EncodingError` when it is NaN or infinite (nlohmann would write
/// null).
Json writeDouble(double value, const CodingPath& path);

template <Vocabulary E>
Json writeVocabulary(E value) {
    return Json(rawValue(value));
}

/// Writes a `T`: std::string, bool, std::int64_t, double (finite only), a vocabulary, a
/// std::vector of these, or a record with `Json encode(const CodingPath&) const`.
template <class T>
Json writeValue(const T& value, const CodingPath& path) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_same_v<T, std::int64_t>) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return writeDouble(value, path);
    } else if constexpr (Vocabulary<T>) {
        return writeVocabulary(value);
    } else if constexpr (IsVector<T>::value) {
        Json array = Json::array();
        array.get_ref<Json::array_t&>().reserve(value.size());
        for (std::size_t index = 0; index < value.size(); ++index) {
            array.push_back(writeValue(value[index], path.appending(index)));
        }
        return array;
    } else {
        return value.encode(path);
    }
}

/// Adds the member `key` when `field` holds a value; an absent field is left out, never null.
template <class T>
void writeOptional(Json& object, std::string_view key, const std::optional<T>& field,
                   const CodingPath& path) {
    if (field) {
        object.emplace(key, writeValue(*field, path.appending(key)));
    }
}

} // namespace wexi
