/*
 * Converts the overlay's two values to and from a JSON object; both directions must use the same
 * key names, or decode could not read what encode wrote.
 */
#include "RecorderProtocol/CaptureOverlayConfig.hpp"

namespace wexi {

CaptureOverlayConfig CaptureOverlayConfig::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    CaptureOverlayConfig overlay;
    overlay.ownerProcessId = reader.require<std::int64_t>("ownerProcessId");
    overlay.windowMarker = reader.require<std::string>("windowMarker");
    return overlay;
}

Json CaptureOverlayConfig::encode(const CodingPath&) const {
    return Json::object({{"ownerProcessId", ownerProcessId}, {"windowMarker", windowMarker}});
}

} // namespace wexi
