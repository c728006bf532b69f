/*
 * Converts the error object to and from JSON. decode reads the code before it constructs the
 * record, because the record has no default constructor; encode leaves an absent diagnostic out
 * instead of writing null.
 */
#include "RecorderProtocol/RecorderStableError.hpp"

#include "RecorderProtocol/JSONWriter.hpp"

namespace wexi {

RecorderStableError RecorderStableError::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    auto code = reader.require<RecorderStableErrorCode>("code");
    return RecorderStableError(code, reader.optional<std::string>("diagnostic"));
}

Json RecorderStableError::encode(const CodingPath&) const {
    Json result = Json::object();
    result.emplace("code", writeVocabulary(code));
    if (diagnostic) {
        result.emplace("diagnostic", *diagnostic);
    }
    return result;
}

} // namespace wexi
