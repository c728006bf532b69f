#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/MarkupLimits.hpp"

#include <cstdint>
#include <vector>

namespace wexi {

/// A point in normalized coordinates: 0...65535 on each axis spans the recorded picture's full
/// width and height. Every value is in range: the constructor and the reader refuse others.
class MarkupPoint {
public:
    /// Fails with the invalid-payload `DecodingError` when a coordinate is outside 0...65535.
    MarkupPoint(std::int64_t x, std::int64_t y);

    std::int64_t x() const noexcept { return x_; }
    std::int64_t y() const noexcept { return y_; }

    /// An object of exactly "x" and "y" (extra keys: invalid payload), both required integers in
    /// range (else invalid payload).
    static MarkupPoint decode(const Json& value, const CodingPath& path = {});
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const MarkupPoint&, const MarkupPoint&) = default;

private:
    std::uint16_t x_;
    std::uint16_t y_;
};

/// A list of points as a JSON array.
Json encodeMarkupPoints(const std::vector<MarkupPoint>& points);

/// True when `value` lies in 0...`markupNormalizedMaximum` (a coordinate or a circle radius).
constexpr bool isNormalizedMarkupValue(std::int64_t value) noexcept {
    return value >= 0 && value <= markupNormalizedMaximum;
}

} // namespace wexi
