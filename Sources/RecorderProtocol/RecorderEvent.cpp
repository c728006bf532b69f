/*
 * Moves an event between its JSON object and a flat struct in which fields for different events
 * sit side by side. Decoding reads the required and optional keys, then applies one rule that ties
 * fields together, for degraded markup. Encoding adds required keys directly and passes the rest
 * through writeOptional, without repeating that rule.
 */
#include "RecorderProtocol/RecorderEvent.hpp"

#include "RecorderProtocol/JSONWriter.hpp"

namespace wexi {

RecorderEvent RecorderEvent::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    RecorderEvent event;
    event.kind = reader.require<std::string>("kind");
    event.protocolVersion = reader.require<std::int64_t>("protocolVersion");
    // The event name is a plain enum with no place for an unknown string, unlike
    // RecorderCommandName, which keeps one.
    event.event = reader.require<RecorderEventName>("event");
    event.sessionId = reader.optional<std::string>("sessionId");
    event.previewId = reader.optional<std::string>("previewId");
    event.sequence = reader.require<std::int64_t>("sequence");
    event.emittedAt = reader.require<std::string>("emittedAt");
    // An optional tells zero from absent: a field holding 0 has a value, while an unset one has
    // none. Code that tests these fields should ask for presence, not for a non-zero number.
    event.elapsedMilliseconds = reader.optional<std::int64_t>("elapsedMilliseconds");
    event.outputBytes = reader.optional<std::int64_t>("outputBytes");
    event.progress = reader.optional<double>("progress");
    event.stage = reader.optional<std::string>("stage");
    event.outputPath = reader.optional<std::string>("outputPath");
    event.durationMilliseconds = reader.optional<std::int64_t>("durationMilliseconds");
    event.fileSizeBytes = reader.optional<std::int64_t>("fileSizeBytes");
    event.error = reader.optional<RecorderStableError>("error");
    event.level = reader.optional<double>("level");
    event.deviceType = reader.optional<RecorderSourceType>("deviceType");
    event.sourceId = reader.optional<std::string>("sourceId");
    event.recoverableSessionIds =
        reader.optional<std::vector<std::string>>("recoverableSessionIds");
    event.state = reader.optional<std::string>("state");
    event.effects = reader.optional<std::vector<std::string>>("effects");

    // The presence test on sessionId must precede isOpaqueID, which takes the dereferenced string.
    // A degraded-markup event with a good session ID but no error throws, while `recordingFailed`
    // without an error is accepted, as the rule covers this one event.
    if (event.event == RecorderEventName::markupDegraded &&
        (!event.sessionId || !isOpaqueID(*event.sessionId) || !event.error)) {
        throw DecodingError::invalidPayload();
    }
    return event;
}

// A degraded-markup event built by hand without an error is written here without complaint, yet
// decode would refuse the result. Whoever builds one must set both fields.
Json RecorderEvent::encode(const CodingPath& path) const {
    Json result = Json::object();
    result.emplace("kind", kind);
    result.emplace("protocolVersion", protocolVersion);
    result.emplace("event", writeVocabulary(event));
    writeOptional(result, "sessionId", sessionId, path);
    writeOptional(result, "previewId", previewId, path);
    result.emplace("sequence", sequence);
    result.emplace("emittedAt", emittedAt);
    writeOptional(result, "elapsedMilliseconds", elapsedMilliseconds, path);
    writeOptional(result, "outputBytes", outputBytes, path);
    writeOptional(result, "progress", progress, path);
    writeOptional(result, "stage", stage, path);
    writeOptional(result, "outputPath", outputPath, path);
    writeOptional(result, "durationMilliseconds", durationMilliseconds, path);
    writeOptional(result, "fileSizeBytes", fileSizeBytes, path);
    writeOptional(result, "error", error, path);
    writeOptional(result, "level", level, path);
    writeOptional(result, "deviceType", deviceType, path);
    writeOptional(result, "sourceId", sourceId, path);
    writeOptional(result, "recoverableSessionIds", recoverableSessionIds, path);
    writeOptional(result, "state", state, path);
    writeOptional(result, "effects", effects, path);
    return result;
}

} // namespace wexi
