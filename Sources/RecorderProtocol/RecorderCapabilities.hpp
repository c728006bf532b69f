#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/Vocabulary.hpp"

#include <array>
#include <string_view>

namespace wexi {

/// How the host's windows are left out of the picture.
enum class OverlayExclusionCapability { sourceFilter, displayAffinity, unsupported };

template <>
struct VocabularyTraits<OverlayExclusionCapability> {
    static constexpr std::string_view typeName = "OverlayExclusionCapability";
    static constexpr std::array<std::string_view, 3> rawValues = {"sourceFilter", "displayAffinity",
                                                                  "unsupported"};
};

/// What the recorded system audio covers.
enum class SystemAudioScope { system, process, systemFallback, unavailable };

template <>
struct VocabularyTraits<SystemAudioScope> {
    static constexpr std::string_view typeName = "SystemAudioScope";
    static constexpr std::array<std::string_view, 4> rawValues = {"system", "process",
                                                                  "systemFallback", "unavailable"};
};

/// How live markup reaches a recording: captured with the host's overlay window, or drawn into
/// the frames by the recorder.
enum class LiveMarkupEmbedding { capturedOverlay, nativeComposition, unsupported };

template <>
struct VocabularyTraits<LiveMarkupEmbedding> {
    static constexpr std::string_view typeName = "LiveMarkupEmbedding";
    static constexpr std::array<std::string_view, 3> rawValues = {
        "capturedOverlay", "nativeComposition", "unsupported"};
};

/// Live markup embedding per capture mode; both keys always written and required.
struct LiveMarkupEmbeddingByMode {
    LiveMarkupEmbedding display = LiveMarkupEmbedding::unsupported;
    LiveMarkupEmbedding region = LiveMarkupEmbedding::unsupported;

    static LiveMarkupEmbeddingByMode decode(const Json& value, const CodingPath& path = {});
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const LiveMarkupEmbeddingByMode&,
                           const LiveMarkupEmbeddingByMode&) = default;
};

/// The fixed record of what the recorder offers, carried by the hello. Every field is always
/// written, and every key is required when read; unknown keys are ignored.
struct RecorderCapabilities {
    bool displayCapture = false;
    bool regionCapture = false;
    bool systemAudio = false;
    bool microphone = false;
    bool microphoneSwitching = false;
    bool pauseResume = false;
    bool cameraBubbleInclusion = false;
    bool cameraCapture = false;
    bool systemCameraEffects = false;
    OverlayExclusionCapability overlayExclusion = OverlayExclusionCapability::unsupported;
    SystemAudioScope systemAudioScope = SystemAudioScope::unavailable;
    bool cursorCapture = false;
    bool clickEffects = false;
    bool recovery = false;
    bool screenCapturePermissionRequired = false;
    bool liveMarkup = false;
    LiveMarkupEmbeddingByMode liveMarkupEmbedding;

    static RecorderCapabilities decode(const Json& value, const CodingPath& path = {});
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const RecorderCapabilities&, const RecorderCapabilities&) = default;
};

} // namespace wexi
