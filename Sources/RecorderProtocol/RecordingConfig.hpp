#pragma once

#include "RecorderProtocol/CaptureOverlayConfig.hpp"
#include "RecorderProtocol/CaptureTarget.hpp"
#include "RecorderProtocol/JSONReader.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace wexi {

/// The configuration of one recording, the "config" of "recording.start". It is read leniently:
/// unknown keys are ignored and no value is checked here beyond its JSON type; the service, the
/// source catalogue and the captures check what they use. Only `target` and
/// `microphoneDeviceId` change after construction, through `retargeted`.
struct RecordingConfig {
    CaptureTarget target;
    /// Present and above zero: the captures check the disk space a recording this long needs.
    std::optional<double> maxDurationSeconds;
    /// The output height cap; absent means the capture's default.
    std::optional<std::int64_t> maxVideoHeight;
    std::optional<std::string> microphoneDeviceId;
    bool includeMicrophone = false;
    bool includeSystemAudio = false;
    bool cursorHighlightEnabled = false;
    bool clickEffectsEnabled = false;
    std::optional<CaptureOverlayConfig> cameraBubble;
    std::optional<CaptureOverlayConfig> cursorOverlay;
    std::optional<CaptureOverlayConfig> markupOverlay;

    /// A copy with `target` and `microphoneDeviceId` replaced (an absent identifier clears it).
    RecordingConfig retargeted(CaptureTarget newTarget,
                               std::optional<std::string> newMicrophoneDeviceId) const;

    /// Reads the keys in field order: "target", "includeMicrophone" and "includeSystemAudio" are
    /// required; "cursorHighlightEnabled" and "clickEffectsEnabled" default to false; the others
    /// are absent when missing or null.
    static RecordingConfig decode(const Json& value, const CodingPath& path = {});
    /// Writes the present fields; the four booleans always.
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const RecordingConfig&, const RecordingConfig&) = default;
};

} // namespace wexi
