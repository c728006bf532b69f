/*
 * Reads, checks and writes points, alone or as a list, with the constructor as the single range
 * test.
 */
#include "RecorderProtocol/MarkupPoint.hpp"

namespace wexi {

// A larger maximum would let values through that 16 bits cannot hold: 65536 would be stored as 0.
static_assert(markupNormalizedMaximum == 65535, "MarkupPoint stores coordinates in 16 bits");

MarkupPoint::MarkupPoint(std::int64_t x, std::int64_t y) {
    if (!isNormalizedMarkupValue(x) || !isNormalizedMarkupValue(y)) {
        throw DecodingError::invalidPayload();
    }
    x_ = static_cast<std::uint16_t>(x);
    y_ = static_cast<std::uint16_t>(y);
}

MarkupPoint MarkupPoint::decode(const Json& value, const CodingPath& path) {
    requireOnlyKeys(value, {"x", "y"}, path);
    const JSONObjectReader reader(value, path);
    const auto x = reader.require<std::int64_t>("x");
    const auto y = reader.require<std::int64_t>("y");
    return MarkupPoint(x, y);
}

Json MarkupPoint::encode(const CodingPath&) const {
    return Json::object({{"x", x()}, {"y", y()}});
}

Json encodeMarkupPoints(const std::vector<MarkupPoint>& points) {
    Json array = Json::array();
    // Reserving on the underlying array avoids repeated growth for long strokes.
    array.get_ref<Json::array_t&>().reserve(points.size());
    for (const MarkupPoint& point : points) {
        array.push_back(point.encode());
    }
    return array;
}

} // namespace wexi
