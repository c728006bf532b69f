#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "Platform/Media/EncodedAudioStream.hpp"
#include "Platform/Media/MP4BoxFile.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace wexi {

// Fraction done, 0...1; called on the thread doing the work.
using MediaProgress = std::function<void(double fraction)>;
// Asked between packets; true ends the work with FFmpegError AVERROR_EXIT.
using MediaStopRequest = std::function<bool()>;

// The first video track of a file: whether it has one and its time range.
struct VideoTrackRange {
    bool found = false;
    MediaTime start;
    MediaTime duration;
    // The file is whole (see MP4BoxFile::isWhole). Otherwise the range is that of its whole
    // samples, found by reading them.
    bool whole = true;
};

// Reads the first video track's time range. Throws FFmpegError when the file cannot be opened.
VideoTrackRange videoTrackRange(const std::filesystem::path& path);

// Writes a new MP4 holding the first video track of videoPath, copied packet for packet without
// re-encoding and moved so that its first frame is at time 0, together with audio's packets when
// audio is given, placed by audioEdit when it is given. Only whole samples are copied: a file
// cut short loses the sample it cuts and everything after it. The source's other tracks are left
// out; its rotation is kept. Throws FFmpegError; a failed output file is left for the caller to
// remove.
void remuxVideoWithAudio(const std::filesystem::path& videoPath, EncodedAudioStream* audio,
                         const std::filesystem::path& outputPath, const MediaProgress& progress,
                         const MediaStopRequest& stop = {},
                         const std::optional<MP4BoxFile::AudioEdit>& audioEdit = std::nullopt);

// Writes audio's packets into an audio-only file of the given FFmpeg format ("ipod" for M4A).
void writeAudioFile(EncodedAudioStream& audio, const std::filesystem::path& outputPath,
                    const char* formatName, const MediaStopRequest& stop = {});

} // namespace wexi
