#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "RecorderMacCore/Finalization/RecordingArtifacts.hpp"
#include "RecorderMacCore/Finalization/RecordingAudioPostProcessorError.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace wexi {

// Turns what a capture left in a session folder into "recording-final.mp4": every audio side
// file placed on the raw video's timeline (several are mixed into one track first), the raw
// video's H.264 track copied without re-encoding, the result verified and then published by an
// atomic rename. Keeps no state between calls; works only on its arguments and the folder.
class RecordingAudioPostProcessor {
public:
    // Fraction done, 0...1; called from a thread of the post-processor's own.
    using Progress = std::function<void(double)>;

    static constexpr std::string_view mixedAudioFileName = "mixed-audio.m4a";
    static constexpr std::string_view stagedFileName = "recording-staged.mp4";
    static constexpr std::string_view finalFileName = "recording-final.mp4";

    // Where one audio file lands: the part of its track to take (start trimmed, duration
    // clipped to the video) and where that part begins, 0 being the first video frame.
    struct AudioPlacement {
        MediaTime sourceStart;
        MediaTime sourceDuration;
        MediaTime insertionTime;

        friend bool operator==(const AudioPlacement&, const AudioPlacement&) = default;
    };

    // Blocks until the final file is published and returns its location in the session
    // folder. Throws RecordingAudioPostProcessorError or the platform's error. A run whose
    // cancelled flag is set stops at its next packet with exportFailed and publishes nothing.
    std::filesystem::path finalize(const RecordingArtifacts& artifacts,
                                   const Progress& progress = {},
                                   const std::atomic<bool>* cancelled = nullptr) const;

    // Absent when the audio lies wholly before or after the video, or a time is not numeric.
    static std::optional<AudioPlacement> placement(const MediaTime& capturedStart,
                                                   const MediaTime& sourceStart,
                                                   const MediaTime& sourceDuration,
                                                   const MediaTime& videoStartTime,
                                                   const MediaTime& videoDuration);
};

} // namespace wexi
