#pragma once

#include "Platform/Base/WallClock.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wexi {

// Where the session that the service holds stands, as "session.snapshot" reports it.
enum class RecordingState { idle, recording, paused, finalizing, completed, failed };

template <>
struct VocabularyTraits<RecordingState> {
    static constexpr std::string_view typeName = "RecordingState";
    static constexpr std::array<std::string_view, 6> rawValues = {
        "idle", "recording", "paused", "finalizing", "completed", "failed"};
};

// The session the service holds. The session id outlives the recording: it stays after the
// recording completed or failed, until an abort or a delete of that session returns the service
// to no session, which is this record's default.
struct RecordingSessionState {
    RecordingState state = RecordingState::idle;
    std::optional<std::string> sessionId;
    std::optional<WallTime> startedAt;
    std::int64_t elapsedMilliseconds = 0;
    std::optional<std::string> outputPath;
    std::optional<std::string> activeSourceId;
    // "markup.degraded" is reported once a recording.
    bool markupDegradedEmitted = false;

    bool holds(const std::string& id) const { return sessionId && *sessionId == id; }
};

} // namespace wexi
