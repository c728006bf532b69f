/*
 * Turns the stream headers of an opened container into a plain list of tracks and one overall
 * duration. probeMedia opens the file, describes each stream in container order and extends the
 * overall duration as it goes; count and first then search that list by kind. The result keeps no
 * pointer into FFmpeg's data, so it stays usable after the input closes on return.
 */
#include "Platform/Media/MediaProbe.hpp"

#include "Platform/Media/FFmpegHandles.hpp"
#include "Platform/Media/MediaInputFile.hpp"

namespace wexi {

int MediaProbeResult::count(MediaTrackKind kind) const {
    int total = 0;
    for (const MediaTrackInfo& track : tracks)
        total += track.kind == kind ? 1 : 0;
    return total;
}

// The pointer leads into tracks, so it lasts only as long as this result and its unchanged vector.
const MediaTrackInfo* MediaProbeResult::first(MediaTrackKind kind) const {
    for (const MediaTrackInfo& track : tracks) {
        if (track.kind == kind)
            return &track;
    }
    return nullptr;
}

MediaProbeResult probeMedia(const std::filesystem::path& path) {
    MediaInputFile input(path);

    MediaProbeResult result;
    for (unsigned index = 0; index < input->nb_streams; ++index) {
        const AVStream& stream = *input->streams[index];
        const AVCodecParameters& parameters = *stream.codecpar;
        MediaTrackInfo track;
        track.streamIndex = static_cast<int>(index);
        switch (parameters.codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            // A cover picture is not a video track.
            track.kind = (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) ? MediaTrackKind::other
                                                                            : MediaTrackKind::video;
            break;
        case AVMEDIA_TYPE_AUDIO:
            track.kind = MediaTrackKind::audio;
            break;
        default:
            track.kind = MediaTrackKind::other;
            break;
        }
        track.sampleRate = parameters.sample_rate;
        track.channels = parameters.ch_layout.nb_channels;
        track.width = parameters.width;
        track.height = parameters.height;
        track.codecName = avcodec_get_name(parameters.codec_id);
        track.duration = mediaTimeInBase(stream.duration, stream.time_base);
        // Without a start stamp, a track of known duration is taken to begin at zero; with neither
        // known, the start stays invalid.
        track.start = stream.start_time == AV_NOPTS_VALUE
                          ? (track.duration.isValid() ? MediaTime::zero() : MediaTime::invalid())
                          : mediaTimeInBase(stream.start_time, stream.time_base);
        // Ends are compared, not durations: a track starting at 0.5 s and lasting 10 s gives 10.5
        // s. Cover pictures and data streams don't count.
        if (track.kind != MediaTrackKind::other && track.start.isNumeric() &&
            track.duration.isNumeric()) {
            const MediaTime end = track.start + track.duration;
            if (!result.duration.isValid() || end > result.duration)
                result.duration = end;
        }
        result.tracks.push_back(std::move(track));
    }
    return result;
}

} // namespace wexi
