/*
 * Reads a command from a JSON object in two stages and writes it back. Decoding first fills the
 * flat struct key by key, then checkArguments looks at the fields together and applies the rules
 * of three particular commands; a line of text is parsed and sent down the same route. Encoding
 * runs no such check, so a command built by hand can be written and still be refused when read.
 */
#include "RecorderProtocol/RecorderCommand.hpp"

#include "RecorderProtocol/GraphemeClusters.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/JSONWriter.hpp"
#include "RecorderProtocol/MarkupLimits.hpp"
#include "RecorderProtocol/RecorderProtocolDecodingError.hpp"

namespace wexi {
namespace {

using Named = RecorderCommandName::Named;

// Tests presence before dereferencing, so an absent ID gives false.
bool isPresentOpaqueID(const std::optional<std::string>& text) {
    return text && isOpaqueID(*text);
}

bool isPresentNonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// Compares an optional with enumerators: an unsupported name yields an empty optional, which
// equals none of them, so such a command passes through unchecked, as do the named commands
// without a branch here.
void checkArguments(const RecorderCommand& command) {
    const auto named = command.command.named();
    if (named == Named::cameraPreviewStart) {
        // The order matters: isPresentNonEmpty must come before the length test, which
        // dereferences previewEndpoint. An endpoint of exactly 4096 grapheme clusters passes and
        // one of 4097 fails.
        const bool valid =
            isPresentOpaqueID(command.cameraSourceId) && isPresentOpaqueID(command.formatId) &&
            isPresentNonEmpty(command.previewEndpoint) &&
            hasAtMostGraphemeClusters(*command.previewEndpoint, maximumPreviewEndpointCharacters);
        if (!valid) {
            throw RecorderProtocolDecodingError::invalidCameraPreviewPayload();
        }
    } else if (named == Named::recordingMarkupCaptureBarrier) {
        if (!isPresentOpaqueID(command.sessionId)) {
            throw DecodingError::invalidPayload();
        }
    } else if (named == Named::recordingMarkupApply) {
        // Each presence test guards the dereference to its right. The next revision must exceed
        // the base but need not follow it directly: base 4 with next 5 or 7 passes, base 4 with
        // next 4 fails, and so does base -1. The session ID need only be non-empty here, whereas
        // the capture barrier demands an opaque ID.
        const bool valid =
            isPresentNonEmpty(command.sessionId) && isPresentNonEmpty(command.batchId) &&
            command.baseRevision && *command.baseRevision >= 0 && command.nextRevision &&
            *command.nextRevision > *command.baseRevision && command.operations &&
            !command.operations->empty() &&
            static_cast<std::int64_t>(command.operations->size()) <= markupMaximumActions;
        if (!valid) {
            throw DecodingError::invalidPayload();
        }
    }
}

} // namespace

RecorderCommand RecorderCommand::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    RecorderCommand command;
    command.kind = reader.require<std::string>("kind");
    command.protocolVersion = reader.require<std::int64_t>("protocolVersion");
    command.requestId = reader.require<std::string>("requestId");
    command.command = reader.require<RecorderCommandName>("command");
    command.permission = reader.optional<PermissionName>("permission");
    command.sourceType = reader.optional<RecorderSourceType>("sourceType");
    command.config = reader.optional<RecordingConfig>("config");
    command.sessionId = reader.optional<std::string>("sessionId");
    command.enabled = reader.optional<bool>("enabled");
    command.deviceId = reader.optional<std::string>("deviceId");
    command.batchId = reader.optional<std::string>("batchId");
    command.baseRevision = reader.optional<std::int64_t>("baseRevision");
    command.nextRevision = reader.optional<std::int64_t>("nextRevision");
    command.operations = reader.optional<std::vector<MarkupOperation>>("operations");
    command.cameraBubble = reader.optional<CaptureOverlayConfig>("cameraBubble");
    command.cameraSourceId = reader.optional<std::string>("cameraSourceId");
    command.formatId = reader.optional<std::string>("formatId");
    command.previewEndpoint = reader.optional<std::string>("previewEndpoint");
    // Runs after all reads because its rules span several fields. A throw discards the local
    // command, so the caller gets no half-checked value.
    checkArguments(command);
    return command;
}

RecorderCommand RecorderCommand::decodeLine(std::string_view line) {
    return decode(parseJSONLine(line));
}

Json RecorderCommand::encode(const CodingPath& path) const {
    Json result = Json::object();
    result.emplace("kind", kind);
    result.emplace("protocolVersion", protocolVersion);
    result.emplace("requestId", requestId);
    // The name writes itself, so an unsupported string goes out again as it was received.
    result.emplace("command", command.encode(path.appending("command")));
    writeOptional(result, "permission", permission, path);
    writeOptional(result, "sourceType", sourceType, path);
    writeOptional(result, "config", config, path);
    writeOptional(result, "sessionId", sessionId, path);
    writeOptional(result, "enabled", enabled, path);
    writeOptional(result, "deviceId", deviceId, path);
    writeOptional(result, "batchId", batchId, path);
    writeOptional(result, "baseRevision", baseRevision, path);
    writeOptional(result, "nextRevision", nextRevision, path);
    writeOptional(result, "operations", operations, path);
    writeOptional(result, "cameraBubble", cameraBubble, path);
    writeOptional(result, "cameraSourceId", cameraSourceId, path);
    writeOptional(result, "formatId", formatId, path);
    writeOptional(result, "previewEndpoint", previewEndpoint, path);
    return result;
}

} // namespace wexi
