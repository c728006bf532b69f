#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wexi {

/// The name of a command: one of the 23 named commands, or an unsupported name that keeps the
/// received string byte for byte (the result echoes it unchanged).
class RecorderCommandName {
public:
    enum class Named {
        applicationShutdown,
        permissionsGet,
        permissionsRequest,
        sourcesList,
        recordingStart,
        recordingPause,
        recordingResume,
        recordingStop,
        recordingAbort,
        recordingRetryFinalization,
        recordingMarkupApply,
        recordingMarkupCaptureBarrier,
        recordingOverlaysUpdate,
        microphoneSetEnabled,
        microphoneSelect,
        microphonePreviewStart,
        microphonePreviewStop,
        cameraPreviewStart,
        cameraPreviewStop,
        cameraSystemEffectsShow,
        recoveryList,
        recoveryDelete,
        sessionSnapshot,
    };

    /// The unsupported empty name; a placeholder for commands built field by field.
    RecorderCommandName() = default;
    RecorderCommandName(Named named) noexcept : value_(named) {}
    /// An unsupported name carrying `text`, even when `text` spells a named command (the reader
    /// never makes such a value; `fromRawValue` does the lookup).
    static RecorderCommandName unsupported(std::string text);
    /// The named command whose wire name is exactly `text`, else unsupported carrying `text`.
    static RecorderCommandName fromRawValue(std::string_view text);

    /// The named command; no value when unsupported.
    std::optional<Named> named() const noexcept;
    bool isUnsupported() const noexcept { return value_.index() == 1; }
    /// The dotted wire name, or the carried string.
    std::string_view rawValue() const noexcept;

    /// Any JSON string reads; any other JSON value fails.
    static RecorderCommandName decode(const Json& value, const CodingPath& path = {});
    Json encode(const CodingPath& path = {}) const;

    /// Named cases by case; unsupported ones by their strings; never one of each.
    friend bool operator==(const RecorderCommandName&, const RecorderCommandName&) = default;

private:
    std::variant<Named, std::string> value_ = std::string();
};

template <>
struct VocabularyTraits<RecorderCommandName::Named> {
    static constexpr std::string_view typeName = "RecorderCommandName";
    static constexpr std::array<std::string_view, 23> rawValues = {
        "application.shutdown",
        "permissions.get",
        "permissions.request",
        "sources.list",
        "recording.start",
        "recording.pause",
        "recording.resume",
        "recording.stop",
        "recording.abort",
        "recording.retry-finalization",
        "recording.markup.apply",
        "recording.markup.capture-barrier",
        "recording.overlays.update",
        "microphone.set-enabled",
        "microphone.select",
        "microphone.preview.start",
        "microphone.preview.stop",
        "camera.preview.start",
        "camera.preview.stop",
        "camera.system-effects.show",
        "recovery.list",
        "recovery.delete",
        "session.snapshot",
    };
};

} // namespace wexi
