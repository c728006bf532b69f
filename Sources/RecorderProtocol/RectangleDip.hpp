#pragma once

#include "RecorderProtocol/JSONReader.hpp"

namespace wexi {

/// A rectangle in display-independent points, relative to the display's top-left corner. Any
/// values read, negative and zero sizes included; the capture checks them.
struct RectangleDip {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    /// Reads "x", "y", "width" and "height", all required numbers.
    static RectangleDip decode(const Json& value, const CodingPath& path = {});
    /// `EncodingError` when a value is not finite.
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const RectangleDip&, const RectangleDip&) = default;
};

} // namespace wexi
