#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "RecorderMacCore/Artifacts/SessionFolderNames.hpp"
#include "RecorderMacCore/Finalization/RecordingArtifacts.hpp"
#include "RecorderMacCore/Finalization/RecordingAudioPostProcessorError.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace wexi {

// Turns what a capture left in a session folder into "recording-final.mp4": every audio side
// file placed on the raw video's timeline, the raw video's H.264 track copied without
// re-encoding, the result verified and then published by an atomic rename. One AAC side file is
// copied into the final file as it is, placed by the MP4 edit list; any other single side file
// is encoded once, and several are mixed and encoded at 192 kbit/s stereo, unless the mix made
// while recording (AudioPremix) covers exactly them and is whole: then its packets are copied
// like one AAC side file's, and anything amiss with it falls back to the mix. A raw video or side
// file cut short gives what it holds whole. Keeps no state between calls; works only on its
// arguments and the folder.
class RecordingAudioPostProcessor {
public:
    // Fraction done, 0...1; called from a thread of the post-processor's own.
    using Progress = std::function<void(double)>;

    static constexpr std::string_view mixedAudioFileName = sessionFolderNames::mixedAudio;
    static constexpr std::string_view stagedFileName = sessionFolderNames::stagedRecording;
    static constexpr std::string_view finalFileName = sessionFolderNames::finalRecording;

    // Where one audio file lands: the part of its track to take (start trimmed, duration
    // clipped to the video) and where that part begins, 0 being the first video frame.
    struct AudioPlacement {
        MediaTime sourceStart;
        MediaTime sourceDuration;
        MediaTime insertionTime;

        friend bool operator==(const AudioPlacement&, const AudioPlacement&) = default;
    };

    // What became of one side file: its sound is in the final file, or its length and start
    // show that it lies wholly before or after the video, or neither is known.
    enum class AudioTrackFate { carried, outsideVideo, leftOut };
    struct AudioTrackOutcome {
        std::filesystem::path url;
        AudioTrackFate fate = AudioTrackFate::leftOut;
    };

    struct Result {
        // "recording-final.mp4" in the session folder.
        std::filesystem::path url;
        // One for each side file of the artifacts, in their order.
        std::vector<AudioTrackOutcome> audioTracks;
        // The audio is the pre-mix made while recording, not a mix made now.
        bool premixed = false;
        // The final file's duration, as its verification read it.
        MediaTime duration;

        // Every side file of the artifacts is in the final file or known to lie wholly
        // outside the video: only then may the side files go.
        bool accountsFor(const RecordingArtifacts& artifacts) const;
    };

    // Blocks until the final file is published. Throws RecordingAudioPostProcessorError or the
    // platform's error; a side file whose audio cannot be read is missingAudioTrack. A run whose
    // cancelled flag is set stops at its next packet with exportFailed and publishes nothing.
    Result finalize(const RecordingArtifacts& artifacts, const Progress& progress = {},
                    const std::atomic<bool>* cancelled = nullptr) const;

    // Absent when the audio lies wholly before or after the video, or a time is not numeric.
    static std::optional<AudioPlacement> placement(const MediaTime& capturedStart,
                                                   const MediaTime& sourceStart,
                                                   const MediaTime& sourceDuration,
                                                   const MediaTime& videoStartTime,
                                                   const MediaTime& videoDuration);
};

} // namespace wexi
