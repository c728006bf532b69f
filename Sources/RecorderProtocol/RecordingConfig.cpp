/*
 * Turns a recording's configuration into JSON and back, and derives a copy aimed at another
 * target. decode and encode use the same keys, and an absent optional is left out on writing, so
 * it reads back as absent. Each nested encoding gets the path extended by its own key, so that a
 * failure can name the place.
 */
#include "RecorderProtocol/RecordingConfig.hpp"

#include "RecorderProtocol/JSONWriter.hpp"

namespace wexi {

RecordingConfig
RecordingConfig::retargeted(CaptureTarget newTarget,
                            std::optional<std::string> newMicrophoneDeviceId) const {
    // The other fields, overlays included, carry over from this configuration, which itself stays
    // unchanged.
    RecordingConfig copy = *this;
    copy.target = std::move(newTarget);
    copy.microphoneDeviceId = std::move(newMicrophoneDeviceId);
    return copy;
}

RecordingConfig RecordingConfig::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    // The target is read first, so without one no other key is looked at.
    RecordingConfig config{.target = reader.require<CaptureTarget>("target")};
    config.maxDurationSeconds = reader.optional<double>("maxDurationSeconds");
    config.maxVideoHeight = reader.optional<std::int64_t>("maxVideoHeight");
    config.microphoneDeviceId = reader.optional<std::string>("microphoneDeviceId");
    config.includeMicrophone = reader.require<bool>("includeMicrophone");
    config.includeSystemAudio = reader.require<bool>("includeSystemAudio");
    // A missing key and a null both become false. encode then writes the flag out, so a config
    // read without this key gains "cursorHighlightEnabled": false when written again.
    config.cursorHighlightEnabled = reader.optional<bool>("cursorHighlightEnabled").value_or(false);
    config.clickEffectsEnabled = reader.optional<bool>("clickEffectsEnabled").value_or(false);
    config.cameraBubble = reader.optional<CaptureOverlayConfig>("cameraBubble");
    config.cursorOverlay = reader.optional<CaptureOverlayConfig>("cursorOverlay");
    config.markupOverlay = reader.optional<CaptureOverlayConfig>("markupOverlay");
    return config;
}

Json RecordingConfig::encode(const CodingPath& path) const {
    Json result = Json::object();
    result.emplace("target", target.encode(path.appending("target")));
    // This number goes through writeDouble, which takes a path for its failure; the height below
    // is an integer and is stored directly.
    if (maxDurationSeconds) {
        result.emplace("maxDurationSeconds",
                       writeDouble(*maxDurationSeconds, path.appending("maxDurationSeconds")));
    }
    if (maxVideoHeight) {
        result.emplace("maxVideoHeight", *maxVideoHeight);
    }
    if (microphoneDeviceId) {
        result.emplace("microphoneDeviceId", *microphoneDeviceId);
    }
    result.emplace("includeMicrophone", includeMicrophone);
    result.emplace("includeSystemAudio", includeSystemAudio);
    result.emplace("cursorHighlightEnabled", cursorHighlightEnabled);
    result.emplace("clickEffectsEnabled", clickEffectsEnabled);
    const auto writeOverlay = [&](std::string_view key,
                                  const std::optional<CaptureOverlayConfig>& overlay) {
        if (overlay) {
            result.emplace(key, overlay->encode(path.appending(key)));
        }
    };
    writeOverlay("cameraBubble", cameraBubble);
    writeOverlay("cursorOverlay", cursorOverlay);
    writeOverlay("markupOverlay", markupOverlay);
    return result;
}

} // namespace wexi
