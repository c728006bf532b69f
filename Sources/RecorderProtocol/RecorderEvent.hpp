#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/RecorderEventName.hpp"
#include "RecorderProtocol/RecorderProtocolVersion.hpp"
#include "RecorderProtocol/RecorderSourceType.hpp"
#include "RecorderProtocol/RecorderStableError.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

/// A message the recorder writes of its own accord. The service sets the optional fields that
/// belong to the event; every other one stays absent and is left out on the wire.
///
/// Build one field by field: `RecorderEvent{.event = RecorderEventName::recordingStarted,
/// .sessionId = id, .sequence = 1, .emittedAt = stamp}`.
struct RecorderEvent {
    std::string kind = "event";
    std::int64_t protocolVersion = recorderProtocolVersion;
    RecorderEventName event = RecorderEventName::recordingStarted;
    std::optional<std::string> sessionId;
    std::optional<std::string> previewId;
    std::int64_t sequence = 0;
    /// ISO 8601 in UTC with fractional seconds, made by the service; not parsed here.
    std::string emittedAt;
    std::optional<std::int64_t> elapsedMilliseconds;
    std::optional<std::int64_t> outputBytes;
    std::optional<double> progress;
    std::optional<std::string> stage;
    std::optional<std::string> outputPath;
    std::optional<std::int64_t> durationMilliseconds;
    std::optional<std::int64_t> fileSizeBytes;
    std::optional<RecorderStableError> error;
    std::optional<double> level;
    std::optional<RecorderSourceType> deviceType;
    std::optional<std::string> sourceId;
    std::optional<std::vector<std::string>> recoverableSessionIds;
    std::optional<std::string> state;
    std::optional<std::vector<std::string>> effects;

    /// Reads the 21 fields; "kind", "protocolVersion", "event", "sequence" and "emittedAt" are
    /// required. A "markup.degraded" event must carry an opaque "sessionId" and an "error", else
    /// the invalid-payload failure.
    static RecorderEvent decode(const Json& value, const CodingPath& path = {});
    /// `EncodingError` when "progress" or "level" is not finite.
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const RecorderEvent&, const RecorderEvent&) = default;
};

} // namespace wexi
