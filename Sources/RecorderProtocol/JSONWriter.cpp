/*
 * Builds a JSON number from a double, testing that it is finite before any Json value exists.
 */
#include "RecorderProtocol/JSONWriter.hpp"

#include "RecorderProtocol/EncodingError.hpp"

#include <cmath>

namespace wexi {

Json writeDouble(double value, const CodingPath& path) {
    if (!std::isfinite(value)) {
        throw EncodingError::nonFinite(value, path);
    }
    return Json(value);
}

} // namespace wexi
