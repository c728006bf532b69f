/*
 * Reads, checks and writes a four-channel colour. Values from code and from JSON both go through
 * the constructor, which is the one place the range is tested.
 */
#include "RecorderProtocol/MarkupColor.hpp"

namespace wexi {
namespace {

constexpr bool isChannel(std::int64_t value) noexcept {
    return value >= 0 && value <= 255;
}

} // namespace

MarkupColor::MarkupColor(std::int64_t red, std::int64_t green, std::int64_t blue,
                         std::int64_t alpha) {
    // The test runs on the 64-bit values, before the casts to 8 bits. After the casts it would be
    // too late: 256 would already have become 0.
    if (!isChannel(red) || !isChannel(green) || !isChannel(blue) || !isChannel(alpha)) {
        throw DecodingError::invalidPayload();
    }
    red_ = static_cast<std::uint8_t>(red);
    green_ = static_cast<std::uint8_t>(green);
    blue_ = static_cast<std::uint8_t>(blue);
    alpha_ = static_cast<std::uint8_t>(alpha);
}

MarkupColor MarkupColor::decode(const Json& value, const CodingPath& path) {
    // The keys are tested first, so an extra key is reported even when a channel is also missing.
    requireOnlyKeys(value, {"red", "green", "blue", "alpha"}, path);
    const JSONObjectReader reader(value, path);
    const auto red = reader.require<std::int64_t>("red");
    const auto green = reader.require<std::int64_t>("green");
    const auto blue = reader.require<std::int64_t>("blue");
    const auto alpha = reader.require<std::int64_t>("alpha");
    return MarkupColor(red, green, blue, alpha);
}

Json MarkupColor::encode(const CodingPath&) const {
    return Json::object({{"red", red()}, {"green", green()}, {"blue", blue()}, {"alpha", alpha()}});
}

} // namespace wexi
