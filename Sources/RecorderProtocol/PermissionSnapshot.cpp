/*
 * Looks up, reads and writes the three permission statuses. The two writers give the same keys and
 * strings in different value types, so a change to one needs the same change in the other.
 */
#include "RecorderProtocol/PermissionSnapshot.hpp"

#include "RecorderProtocol/JSONWriter.hpp"

namespace wexi {

PermissionStatus PermissionSnapshot::status(PermissionName name) const noexcept {
    switch (name) {
    case PermissionName::screenRecording:
        return screenRecording;
    case PermissionName::microphone:
        return microphone;
    case PermissionName::camera:
        // Camera leaves the switch for the final return, which gives the function a result on
        // every path.
        break;
    }
    return camera;
}

JSONValue PermissionSnapshot::jsonValue() const {
    return JSONValue(JSONValue::Object{
        {"screenRecording", std::string(rawValue(screenRecording))},
        {"microphone", std::string(rawValue(microphone))},
        {"camera", std::string(rawValue(camera))},
    });
}

PermissionSnapshot PermissionSnapshot::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    const auto screenRecording = reader.require<PermissionStatus>("screenRecording");
    const auto microphone = reader.require<PermissionStatus>("microphone");
    const auto camera = reader.require<PermissionStatus>("camera");
    // The values are matched to the members by position, and all have the same type, so a swapped
    // order would still compile but mix up the permissions.
    return {screenRecording, microphone, camera};
}

Json PermissionSnapshot::encode(const CodingPath&) const {
    return Json::object({{"screenRecording", writeVocabulary(screenRecording)},
                         {"microphone", writeVocabulary(microphone)},
                         {"camera", writeVocabulary(camera)}});
}

} // namespace wexi
