/*
 * Reads and writes an action's colour and width, leaving the channel checks to MarkupColor and the
 * width strings to the vocabulary.
 */
#include "RecorderProtocol/MarkupStyle.hpp"

#include "RecorderProtocol/JSONWriter.hpp"

namespace wexi {

MarkupStyle MarkupStyle::decode(const Json& value, const CodingPath& path) {
    requireOnlyKeys(value, {"color", "width"}, path);
    const JSONObjectReader reader(value, path);
    const auto color = reader.require<MarkupColor>("color");
    // The colour is already read here, so its failure comes before a bad width's.
    return MarkupStyle(color, reader.require<MarkupWidthPreset>("width"));
}

Json MarkupStyle::encode(const CodingPath& path) const {
    return Json::object(
        {{"color", color.encode(path.appending("color"))}, {"width", writeVocabulary(width)}});
}

} // namespace wexi
