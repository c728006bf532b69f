#pragma once

#include "RecorderProtocol/CaptureOverlayConfig.hpp"
#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/MarkupOperation.hpp"
#include "RecorderProtocol/PermissionName.hpp"
#include "RecorderProtocol/RecorderCommandName.hpp"
#include "RecorderProtocol/RecorderProtocolVersion.hpp"
#include "RecorderProtocol/RecorderSourceType.hpp"
#include "RecorderProtocol/RecordingConfig.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexi {

/// The longest "previewEndpoint" of "camera.preview.start", in user-perceived characters.
inline constexpr std::size_t maximumPreviewEndpointCharacters = 4096;

/// A request from the host: one flat JSON object a line. Reading is lenient (any "kind", any
/// integer version, any command string; unknown keys ignored; every argument optional) except
/// that every present argument must read as its type, whatever the command, and the arguments of
/// "camera.preview.start", "recording.markup.capture-barrier" and "recording.markup.apply" are
/// checked. The service checks "kind", the version and what each command needs.
///
/// Build one field by field: `RecorderCommand command{.requestId = "r1", .command =
/// RecorderCommandName::Named::recordingStart}`; "kind" is "command" and the version 2 unless set.
struct RecorderCommand {
    std::string kind = "command";
    std::int64_t protocolVersion = recorderProtocolVersion;
    std::string requestId;
    RecorderCommandName command;
    std::optional<PermissionName> permission;
    std::optional<RecorderSourceType> sourceType;
    std::optional<RecordingConfig> config;
    std::optional<std::string> sessionId;
    std::optional<bool> enabled;
    std::optional<std::string> deviceId;
    std::optional<std::string> batchId;
    std::optional<std::int64_t> baseRevision;
    std::optional<std::int64_t> nextRevision;
    std::optional<std::vector<MarkupOperation>> operations;
    std::optional<CaptureOverlayConfig> cameraBubble;
    std::optional<std::string> cameraSourceId;
    std::optional<std::string> formatId;
    std::optional<std::string> previewEndpoint;

    /// Reads one command object. Failures: `DecodingError` (a missing or mistyped key, an
    /// argument its own reader refuses, and the invalid payload of the two markup commands) or
    /// `RecorderProtocolDecodingError::invalidCameraPreviewPayload`.
    static RecorderCommand decode(const Json& value, const CodingPath& path = {});
    /// Parses one line (see `parseJSONLine`: 64 MiB at most) and reads it as a command.
    static RecorderCommand decodeLine(std::string_view line);
    /// Writes the four required keys and each present argument.
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const RecorderCommand&, const RecorderCommand&) = default;
};

} // namespace wexi
