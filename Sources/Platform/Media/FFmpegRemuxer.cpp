/*
 * Copies encoded video and audio packets into new files without decoding them, and measures how
 * much video a file really holds. A reader class delivers the source's video samples one behind
 * the demuxer, rebased to time 0 and with durations filled in; both the range measurement and the
 * copy pull from it, so they agree on where a cut file ends. The copy lets video drive the loop
 * and slips in audio packets that are due, then finishes the container and, last of all, patches
 * the audio edit list into the closed result.
 */
#include "Platform/Media/FFmpegRemuxer.hpp"

#include "Platform/Media/MediaFileWriter.hpp"
#include "Platform/Media/MediaInputFile.hpp"
#include "Platform/Media/MediaProbe.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace wexi {

namespace {

// The final file's movie timescale: edit lists place audio to the sample at 48 kHz.
constexpr const char* movieTimescale = "48000";

void stopIfRequested(const MediaStopRequest& stop) {
    // An empty function means that nobody can ask for a stop. Stopping unwinds as an exception
    // whose code, AVERROR_EXIT, tells it apart from a real failure.
    if (stop && stop())
        throw FFmpegError("stopped", AVERROR_EXIT);
}

int firstVideoStream(const AVFormatContext& input) {
    for (unsigned index = 0; index < input.nb_streams; ++index) {
        const AVStream& stream = *input.streams[index];
        // Cover art is also listed as a video stream, so streams marked as attached pictures are
        // passed over.
        if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream.disposition & AV_DISPOSITION_ATTACHED_PIC))
            return static_cast<int>(index);
    }
    return -1;
}

// The whole samples of a file's first video track, in order, moved so that the first is at
// time 0, each with its duration. A fragmented source may not state each packet's duration, so
// each packet is held until the next one tells it; the last one of a whole file lasts to the
// track's stated end, and so does a lone sample, which has no sample before it to lend its
// length (a recording that ended right after its first frame). Where the file is cut short, the
// sample it cuts is dropped: its start still tells how long the one before lasts, and nothing
// after it is read.
class WholeVideoSamples {
public:
    explicit WholeVideoSamples(const std::filesystem::path& path)
        : whole_(MP4BoxFile::isWhole(path)), input_(path) {
        index_ = firstVideoStream(input_.context());
        // Without a video track the packets stay unallocated, so callers have to test found()
        // before using stream() or next().
        if (index_ < 0)
            return;
        for (unsigned other = 0; other < input_->nb_streams; ++other) {
            // Asks the demuxer to skip the other tracks; next() still checks the stream index of
            // what arrives.
            if (static_cast<int>(other) != index_)
                input_->streams[other]->discard = AVDISCARD_ALL;
        }
        const AVStream& source = stream();
        start_ = source.start_time != AV_NOPTS_VALUE ? source.start_time : 0;
        statedDuration_ = source.duration != AV_NOPTS_VALUE ? source.duration : 0;
        held_ = makePacket();
        read_ = makePacket();
    }

    bool found() const { return index_ >= 0; }
    bool whole() const { return whole_; }
    const AVStream& stream() const { return *input_->streams[index_]; }
    std::int64_t start() const { return start_; }
    std::int64_t statedDuration() const { return statedDuration_; }

    // The next whole sample; false after the last.
    bool next(AVPacket& out, const MediaStopRequest& stop) {
        while (!ended_) {
            const int result = av_read_frame(&input_.context(), read_.get());
            // A read error in a cut file counts as its end, while the same error in a whole file
            // is reported by the check below.
            if (result == AVERROR_EOF || (result < 0 && !whole_)) {
                ended_ = true;
                break;
            }
            checkFFmpeg(result, "read video packet");
            stopIfRequested(stop);
            if (read_->stream_index != index_) {
                av_packet_unref(read_.get());
                continue;
            }
            shift(*read_);
            if (read_->flags & AV_PKT_FLAG_CORRUPT) {
                // The damaged sample is dropped, but its decoding time is kept to give the sample
                // still held its length.
                if (read_->dts != AV_NOPTS_VALUE)
                    cutAt_ = read_->dts;
                av_packet_unref(read_.get());
                ended_ = true;
                break;
            }
            if (holding_) {
                // The held sample must move out before the new one moves in. release() clears
                // holding_, so the flag is set again afterwards.
                release(out,
                        read_->dts != AV_NOPTS_VALUE ? std::optional(read_->dts) : std::nullopt);
                av_packet_move_ref(held_.get(), read_.get());
                holding_ = true;
                return true;
            }
            av_packet_move_ref(held_.get(), read_.get());
            holding_ = true;
        }
        // Past the end one sample may still be held: it goes out now, and the following call finds
        // nothing and returns false.
        if (!holding_)
            return false;
        release(out, cutAt_);
        return true;
    }

private:
    void shift(AVPacket& packet) const {
        // Both times move by the same offset, which keeps their distance. A decoding time may
        // become negative when decoding starts ahead of presentation.
        if (packet.pts != AV_NOPTS_VALUE)
            packet.pts -= start_;
        if (packet.dts != AV_NOPTS_VALUE)
            packet.dts -= start_;
    }

    // Hands the held sample to out, settling a missing duration first. A held dts of 3000 followed
    // by 6000 gives 3000. For the last sample of a whole file, a stated duration of 9000 and a pts
    // of 6000 also give 3000. In a cut file the stated end is used just when no earlier length is
    // known; otherwise the previous sample's length is repeated.
    void release(AVPacket& out, std::optional<std::int64_t> nextDts) {
        AVPacket& held = *held_;
        if (held.duration <= 0) {
            if (nextDts && held.dts != AV_NOPTS_VALUE && *nextDts > held.dts)
                held.duration = *nextDts - held.dts;
            else if (ended_ && (whole_ || lastDuration_ <= 0) && statedDuration_ > 0 &&
                     held.pts != AV_NOPTS_VALUE && statedDuration_ > held.pts)
                held.duration = statedDuration_ - held.pts;
            else
                held.duration = lastDuration_;
        }
        lastDuration_ = held.duration;
        // av_packet_move_ref overwrites its target without freeing it, so whatever out still
        // refers to is released first.
        av_packet_unref(&out);
        av_packet_move_ref(&out, &held);
        holding_ = false;
    }

    bool whole_;
    MediaInputFile input_;
    int index_ = -1;
    std::int64_t start_ = 0;
    std::int64_t statedDuration_ = 0;
    PacketHandle held_;
    PacketHandle read_;
    bool holding_ = false;
    bool ended_ = false;
    // Decoding time of the sample that the file cuts, already moved by start_; empty when the end
    // came without such a sample.
    std::optional<std::int64_t> cutAt_;
    std::int64_t lastDuration_ = 0;
};

} // namespace

// Takes a whole file's range from probeMedia and measures a cut one by walking its samples.
// Because the reader has moved the first sample to 0, the end it finds is also the duration.
VideoTrackRange videoTrackRange(const std::filesystem::path& path) {
    if (MP4BoxFile::isWhole(path)) {
        const MediaProbeResult probe = probeMedia(path);
        const MediaTrackInfo* video = probe.first(MediaTrackKind::video);
        if (!video)
            return {};
        return {true, video->start, video->duration, true};
    }
    WholeVideoSamples samples(path);
    if (!samples.found())
        return {};
    const AVRational base = samples.stream().time_base;
    PacketHandle packet = makePacket();
    std::int64_t end = 0;
    while (samples.next(*packet, {})) {
        const std::int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        // Samples come in decoding order, so the last one read need not end last: pts 0, 9000,
        // 3000 with lengths of 3000 end at 12000, not 6000.
        if (at != AV_NOPTS_VALUE)
            end = std::max(end, at + packet->duration);
        av_packet_unref(packet.get());
    }
    return {true, mediaTimeInBase(samples.start(), base), mediaTimeInBase(end, base), false};
}

void remuxVideoWithAudio(const std::filesystem::path& videoPath, EncodedAudioStream* audio,
                         const std::filesystem::path& outputPath, const MediaProgress& progress,
                         const MediaStopRequest& stop,
                         const std::optional<MP4BoxFile::AudioEdit>& audioEdit) {
    WholeVideoSamples samples(videoPath);
    if (!samples.found())
        throw FFmpegError("find video track", AVERROR_STREAM_NOT_FOUND);
    const AVStream& source = samples.stream();
    const AVRational videoBase = source.time_base;

    MediaFileWriter output(outputPath, "mp4");
    const int videoOut = output.addStream(*source.codecpar, videoBase);
    std::size_t matrixSize = 0;
    if (const std::uint8_t* matrix =
            av_stream_get_side_data(&source, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize)) {
        // The display matrix is attached to the stream rather than to the codec parameters given
        // to addStream, so it is copied separately, before the output is started. The output
        // stream owns the copy.
        std::uint8_t* copy = av_stream_new_side_data(&output.stream(videoOut),
                                                     AV_PKT_DATA_DISPLAYMATRIX, matrixSize);
        if (!copy)
            throw FFmpegError("copy video rotation", AVERROR(ENOMEM));
        std::copy_n(matrix, matrixSize, copy);
    }
    // The -1 is never used as an index: without audio, audioPending stays false and no audio is
    // written.
    const int audioOut = audio ? output.addStream(audio->parameters(), audio->timeBase()) : -1;
    FFmpegOptions options;
    options.set("movie_timescale", movieTimescale);
    output.start(&options);

    const std::int64_t duration = samples.statedDuration();
    PacketHandle audioPacket = makePacket();
    bool audioPending = audio && audio->nextPacket(*audioPacket);
    // Audio goes out up to the video's current time, so that the file interleaves the two
    // without FFmpeg queueing one whole track in memory.
    const auto writeAudioUpTo = [&](std::int64_t videoTime, bool all) {
        while (audioPending) {
            // Compares across time bases: 48000 in 1/48000 equals 90000 in 1/90000, and on a tie
            // the audio goes first. A packet that is not yet due stays in audioPacket for the next
            // call.
            if (!all && av_compare_ts(audioPacket->dts != AV_NOPTS_VALUE ? audioPacket->dts
                                                                         : audioPacket->pts,
                                      audio->timeBase(), videoTime, videoBase) > 0)
                return;
            stopIfRequested(stop);
            output.write(audioOut, *audioPacket, audio->timeBase());
            av_packet_unref(audioPacket.get());
            audioPending = audio->nextPacket(*audioPacket);
        }
    };

    PacketHandle packet = makePacket();
    while (samples.next(*packet, stop)) {
        const std::int64_t at = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        writeAudioUpTo(at, false);
        // Presentation times can go backwards or pass the stated duration, hence the clamp; the
        // reported fraction may dip slightly between reordered frames.
        if (progress && duration > 0 && packet->pts != AV_NOPTS_VALUE)
            progress(std::clamp(static_cast<double>(packet->pts) / static_cast<double>(duration),
                                0.0, 1.0));
        output.write(videoOut, *packet, videoBase);
        av_packet_unref(packet.get());
    }
    // With all set the time is ignored, so audio that outlasts the video is written in full.
    writeAudioUpTo(0, true);
    output.finish();
    // Has to follow finish(): the edit rewrites the movie box in place and needs it complete at
    // the end of the file.
    if (audio && audioEdit)
        MP4BoxFile::setAudioEditList(outputPath, *audioEdit);
    if (progress)
        progress(1.0);
}

// With a single stream there is nothing to interleave, so packets are written in the order in
// which the source hands them out.
void writeAudioFile(EncodedAudioStream& audio, const std::filesystem::path& outputPath,
                    const char* formatName, const MediaStopRequest& stop) {
    MediaFileWriter output(outputPath, formatName);
    const int stream = output.addStream(audio.parameters(), audio.timeBase());
    output.start();
    PacketHandle packet = makePacket();
    while (audio.nextPacket(*packet)) {
        stopIfRequested(stop);
        output.write(stream, *packet, audio.timeBase());
        av_packet_unref(packet.get());
    }
    output.finish();
}

} // namespace wexi
