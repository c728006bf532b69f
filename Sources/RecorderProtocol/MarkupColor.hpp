#pragma once

#include "RecorderProtocol/JSONReader.hpp"

#include <cstdint>

namespace wexi {

/// An RGBA colour of four channels 0...255 (alpha 255 is opaque). Every value is in range: the
/// constructor and the reader refuse others.
class MarkupColor {
public:
    /// Fails with the invalid-payload `DecodingError` when a channel is outside 0...255.
    MarkupColor(std::int64_t red, std::int64_t green, std::int64_t blue, std::int64_t alpha);

    std::int64_t red() const noexcept { return red_; }
    std::int64_t green() const noexcept { return green_; }
    std::int64_t blue() const noexcept { return blue_; }
    std::int64_t alpha() const noexcept { return alpha_; }

    /// An object of exactly "red", "green", "blue" and "alpha", all required integers in range.
    static MarkupColor decode(const Json& value, const CodingPath& path = {});
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const MarkupColor&, const MarkupColor&) = default;

private:
    std::uint8_t red_;
    std::uint8_t green_;
    std::uint8_t blue_;
    std::uint8_t alpha_;
};

} // namespace wexi
