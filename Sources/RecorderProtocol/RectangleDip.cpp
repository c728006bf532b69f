/*
 * Reads and writes a rectangle as an object of four numbers. Neither direction checks sign or
 * size, so a width of -5 survives a round trip. Writing hands each number to writeDouble with a
 * path ending in its own key, so a failure can tell which member was not finite.
 */
#include "RecorderProtocol/RectangleDip.hpp"

#include "RecorderProtocol/JSONWriter.hpp"

namespace wexi {

RectangleDip RectangleDip::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    RectangleDip rectangle;
    rectangle.x = reader.require<double>("x");
    rectangle.y = reader.require<double>("y");
    rectangle.width = reader.require<double>("width");
    rectangle.height = reader.require<double>("height");
    return rectangle;
}

Json RectangleDip::encode(const CodingPath& path) const {
    return Json::object({{"x", writeDouble(x, path.appending("x"))},
                         {"y", writeDouble(y, path.appending("y"))},
                         {"width", writeDouble(width, path.appending("width"))},
                         {"height", writeDouble(height, path.appending("height"))}});
}

} // namespace wexi
