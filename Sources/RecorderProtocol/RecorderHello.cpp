/*
 * Converts the greeting record to and from JSON, with the capabilities as a nested object that has
 * its own decode and encode.
 */
#include "RecorderProtocol/RecorderHello.hpp"

#include "RecorderProtocol/JSONWriter.hpp"

namespace wexi {

RecorderHello RecorderHello::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    RecorderHello hello;
    // No value is compared here, so a direct call accepts a version that RecorderMessage::decode
    // would refuse.
    hello.kind = reader.require<std::string>("kind");
    hello.protocolVersion = reader.require<std::int64_t>("protocolVersion");
    hello.helperVersion = reader.require<std::string>("helperVersion");
    hello.platform = reader.require<RecorderPlatform>("platform");
    hello.architecture = reader.require<RecorderArchitecture>("architecture");
    hello.capabilities = reader.require<RecorderCapabilities>("capabilities");
    return hello;
}

// One list suffices because no field is optional; only the capabilities need the path, extended by
// their key.
Json RecorderHello::encode(const CodingPath& path) const {
    return Json::object({
        {"kind", kind},
        {"protocolVersion", protocolVersion},
        {"helperVersion", helperVersion},
        {"platform", writeVocabulary(platform)},
        {"architecture", writeVocabulary(architecture)},
        {"capabilities", capabilities.encode(path.appending("capabilities"))},
    });
}

} // namespace wexi
