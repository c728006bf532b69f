/*
 * Defines the event names as enumerators and ties them to dotted strings through a traits
 * specialization.
 */
#pragma once

#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <string_view>

namespace wexi {

/// The event vocabulary. "recording.progress" and "recovery.available" are for the host's own
/// use; the recorder never emits them.
enum class RecorderEventName {
    recordingStarted,
    recordingPaused,
    recordingResumed,
    recordingProgress,
    cursorClicked,
    finalizationProgress,
    recordingCompleted,
    recordingFailed,
    microphoneLevel,
    devicesChanged,
    sourceEnded,
    recoveryAvailable,
    markupDegraded,
    cameraPreviewStatus,
};

template <>
struct VocabularyTraits<RecorderEventName> {
    static constexpr std::string_view typeName = "RecorderEventName";
    // The strings follow the enumerators by position: `markupDegraded` has the value 12, and index
    // 12 holds "markup.degraded". An event inserted midway needs its string at the same place.
    // Raising the size without adding a string would leave an empty view at the end.
    static constexpr std::array<std::string_view, 14> rawValues = {
        "recording.started", "recording.paused",      "recording.resumed",   "recording.progress",
        "cursor.clicked",    "finalization.progress", "recording.completed", "recording.failed",
        "microphone.level",  "devices.changed",       "source.ended",        "recovery.available",
        "markup.degraded",   "camera.preview.status",
    };
};

} // namespace wexi
