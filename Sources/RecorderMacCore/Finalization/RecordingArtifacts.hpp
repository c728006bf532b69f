#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "RecorderMacCore/Finalization/AudioPremix.hpp"
#include "RecorderMacCore/Writers/CapturedAudioTrack.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace wexi {

// Everything finalisation works from. Captures never hand it over directly: the store rebuilds
// it from the session manifest, times at a preferred timescale of 48,000.
struct RecordingArtifacts {
    std::filesystem::path directory;
    std::filesystem::path rawVideoURL;
    MediaTime videoStartTime;
    // The system track first, then the microphone track.
    std::vector<CapturedAudioTrack> audioTracks;
    // The raw video carries the microphone in an audio track of its own.
    bool embeddedAudio = false;
    // The record of the mix made while recording ("premixed-audio.caf" in the folder), when the
    // session is fresh from its capture; used only where it agrees with the side files.
    std::optional<AudioPremix::Record> premix;

    // The timescale at which times stored as seconds are turned back into media times.
    static constexpr std::int32_t preferredTimescale = 48'000;
};

} // namespace wexi
