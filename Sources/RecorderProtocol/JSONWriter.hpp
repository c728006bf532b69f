#pragma once

// Writing of protocol records: each record builds an nlohmann::json value (see JSONLine.hpp for
// turning a message into a line). A value that JSON cannot carry throws `EncodingError` while
// the value is built, so a message that cannot be written is never written in part.

#include "RecorderProtocol/CodingPath.hpp"
#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

namespace wexi {

/// A double as a JSON number; `EncodingError` when it is NaN or infinite (nlohmann would write
/// null).
Json writeDouble(double value, const CodingPath& path);

template <Vocabulary E>
Json writeVocabulary(E value) {
    return Json(rawValue(value));
}

} // namespace wexi
