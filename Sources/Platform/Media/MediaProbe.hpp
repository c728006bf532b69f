#pragma once

#include "Platform/Base/MediaTime.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace wexi {

enum class MediaTrackKind { video, audio, other };

// One track of a media file as its container describes it.
struct MediaTrackInfo {
    MediaTrackKind kind = MediaTrackKind::other;
    int streamIndex = -1;
    // The track's time range; invalid when the container does not say.
    MediaTime start;
    MediaTime duration;
    int sampleRate = 0;
    int channels = 0;
    int width = 0;
    int height = 0;
    std::string codecName;
};

// What a media file holds, read from its container without decoding anything.
struct MediaProbeResult {
    std::vector<MediaTrackInfo> tracks;
    // The end of the longest track; invalid when no track has a known range.
    MediaTime duration;

    int count(MediaTrackKind kind) const;
    // The first track of that kind, or null.
    const MediaTrackInfo* first(MediaTrackKind kind) const;
};

// Opens the file with FFmpeg and reads its tracks. A file that cannot be opened, is not a regular
// file or is not a media file throws FFmpegError.
MediaProbeResult probeMedia(const std::filesystem::path& path);

} // namespace wexi
