#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "RecorderMacCore/Writers/CapturedAudioTrack.hpp"

#include <filesystem>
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

    // The timescale at which times stored as seconds are turned back into media times.
    static constexpr std::int32_t preferredTimescale = 48'000;
};

} // namespace wexi
