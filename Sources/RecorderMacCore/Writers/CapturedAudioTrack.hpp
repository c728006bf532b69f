#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "RecorderMacCore/Writers/AudioSource.hpp"

#include <filesystem>

namespace wexi {

// One closed audio side file. firstPresentationTime is on the capture clock (the clock of the
// video start time), less the paused total declared to the writer before its first buffer.
struct CapturedAudioTrack {
    AudioSource source = AudioSource::system;
    std::filesystem::path url;
    MediaTime firstPresentationTime;
};

} // namespace wexi
