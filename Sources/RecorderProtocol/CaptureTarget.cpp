/*
 * Maps the capture cases to and from JSON objects tagged by "type": decode picks the case from
 * that text, encode from the variant's current alternative. A new case needs a branch in both.
 */
#include "RecorderProtocol/CaptureTarget.hpp"

#include "RecorderProtocol/RecorderProtocolDecodingError.hpp"

namespace wexi {

CaptureTarget CaptureTarget::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    const std::string_view type = reader.requireStringView("type");
    if (type == "display") {
        return Display{reader.require<std::string>("sourceId")};
    }
    if (type == "region") {
        auto displaySourceId = reader.require<std::string>("displaySourceId");
        return Region{std::move(displaySourceId), reader.require<RectangleDip>("regionDip")};
    }
    if (type == "camera") {
        auto cameraSourceId = reader.require<std::string>("cameraSourceId");
        return Camera{std::move(cameraSourceId), reader.require<std::string>("formatId")};
    }
    throw RecorderProtocolDecodingError::unsupportedCaptureTarget(std::string(type));
}

Json CaptureTarget::encode(const CodingPath& path) const {
    Json result = Json::object();
    // kind() casts the variant's index, so the enum must list its cases in the variant's order:
    // Region is index 1 and Kind::region is 1. Otherwise the accessor used in a branch would
    // return null and be dereferenced.
    switch (kind()) {
    case Kind::display:
        result.emplace("type", "display");
        result.emplace("sourceId", display()->sourceId);
        break;
    case Kind::region:
        result.emplace("type", "region");
        result.emplace("displaySourceId", region()->displaySourceId);
        // The extended path points at its parent and is a temporary, which lives until this whole
        // call has ended.
        result.emplace("regionDip", region()->regionDip.encode(path.appending("regionDip")));
        break;
    case Kind::camera:
        result.emplace("type", "camera");
        result.emplace("cameraSourceId", camera()->cameraSourceId);
        result.emplace("formatId", camera()->formatId);
        break;
    }
    return result;
}

} // namespace wexi
