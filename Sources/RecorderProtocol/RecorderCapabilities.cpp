/*
 * Converts the capability record, and the smaller record nested in it, between JSON objects and
 * structs. Decoding wraps the value in an object reader and pulls each key by name, so the order
 * of keys in the input has no effect; encoding builds the whole object from one initializer list.
 * The key strings are spelled out separately in the two directions, so a renamed key must change
 * in both for a value to survive a round trip.
 */
#include "RecorderProtocol/RecorderCapabilities.hpp"

#include "RecorderProtocol/JSONWriter.hpp"

namespace wexi {

LiveMarkupEmbeddingByMode LiveMarkupEmbeddingByMode::decode(const Json& value,
                                                            const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    LiveMarkupEmbeddingByMode modes;
    // Both fields are overwritten here, so the struct's `unsupported` defaults remain only in
    // values built without decode.
    modes.display = reader.require<LiveMarkupEmbedding>("display");
    modes.region = reader.require<LiveMarkupEmbedding>("region");
    return modes;
}

// The path stays unnamed because nothing here uses it: both members are enums that writeVocabulary
// turns into JSON.
Json LiveMarkupEmbeddingByMode::encode(const CodingPath&) const {
    return Json::object(
        {{"display", writeVocabulary(display)}, {"region", writeVocabulary(region)}});
}

RecorderCapabilities RecorderCapabilities::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    RecorderCapabilities capabilities;
    capabilities.displayCapture = reader.require<bool>("displayCapture");
    capabilities.regionCapture = reader.require<bool>("regionCapture");
    capabilities.systemAudio = reader.require<bool>("systemAudio");
    capabilities.microphone = reader.require<bool>("microphone");
    capabilities.microphoneSwitching = reader.require<bool>("microphoneSwitching");
    capabilities.pauseResume = reader.require<bool>("pauseResume");
    capabilities.cameraBubbleInclusion = reader.require<bool>("cameraBubbleInclusion");
    capabilities.cameraCapture = reader.require<bool>("cameraCapture");
    capabilities.systemCameraEffects = reader.require<bool>("systemCameraEffects");
    // The type argument has to match the member: this key and the next are read as enums, unlike
    // the booleans around them.
    capabilities.overlayExclusion = reader.require<OverlayExclusionCapability>("overlayExclusion");
    capabilities.systemAudioScope = reader.require<SystemAudioScope>("systemAudioScope");
    capabilities.cursorCapture = reader.require<bool>("cursorCapture");
    capabilities.clickEffects = reader.require<bool>("clickEffects");
    capabilities.recovery = reader.require<bool>("recovery");
    capabilities.screenCapturePermissionRequired =
        reader.require<bool>("screenCapturePermissionRequired");
    capabilities.liveMarkup = reader.require<bool>("liveMarkup");
    capabilities.liveMarkupEmbedding =
        reader.require<LiveMarkupEmbeddingByMode>("liveMarkupEmbedding");
    return capabilities;
}

// Booleans go into the list as they are, while enums pass through writeVocabulary, since a scoped
// enum has no implicit conversion to a bool, number or string. The nested record writes itself,
// given the path with its own key added.
Json RecorderCapabilities::encode(const CodingPath& path) const {
    return Json::object({
        {"displayCapture", displayCapture},
        {"regionCapture", regionCapture},
        {"systemAudio", systemAudio},
        {"microphone", microphone},
        {"microphoneSwitching", microphoneSwitching},
        {"pauseResume", pauseResume},
        {"cameraBubbleInclusion", cameraBubbleInclusion},
        {"cameraCapture", cameraCapture},
        {"systemCameraEffects", systemCameraEffects},
        {"overlayExclusion", writeVocabulary(overlayExclusion)},
        {"systemAudioScope", writeVocabulary(systemAudioScope)},
        {"cursorCapture", cursorCapture},
        {"clickEffects", clickEffects},
        {"recovery", recovery},
        {"screenCapturePermissionRequired", screenCapturePermissionRequired},
        {"liveMarkup", liveMarkup},
        {"liveMarkupEmbedding", liveMarkupEmbedding.encode(path.appending("liveMarkupEmbedding"))},
    });
}

} // namespace wexi
