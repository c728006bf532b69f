#pragma once

#include "Platform/Base/MediaTime.hpp"

#include <cstdint>
#include <filesystem>

namespace wexi {

// What the top-level boxes of an ISO media file (MP4) say about it, and the one change made to
// a finished file's movie box: the edit list of its audio track.
class MP4BoxFile {
public:
    // The file's top-level boxes lie whole inside it, the last one ending at its end, a movie box
    // among them; a fragmented file ends with its fragment index, the last thing its writer
    // adds. Reads the box headers through a window of the file. Throws FFmpegError when it cannot
    // be opened.
    static bool isWhole(const std::filesystem::path& path);
    // The file begins with its movie box and holds at least one whole fragment after it (a
    // fragment box followed by its media data, both inside the file): what a fragmented file
    // whose writer was stopped can still be played from. Throws FFmpegError when it cannot be
    // opened.
    static bool holdsWholeFragment(const std::filesystem::path& path);

    // Where the audio track's media plays on the movie's timeline: nothing for emptyDuration,
    // then the media from mediaTime (in the track's own timescale) for duration.
    struct AudioEdit {
        MediaTime emptyDuration;
        std::int64_t mediaTime = 0;
        MediaTime duration;
    };
    // Gives the first audio track of a finished MP4 file, whose movie box is its last box, that
    // edit list in place of any it had; the track's and the movie's durations follow it. Throws
    // std::runtime_error when the file is not of that shape, std::system_error when writing fails.
    static void setAudioEditList(const std::filesystem::path& path, const AudioEdit& edit);
};

} // namespace wexi
