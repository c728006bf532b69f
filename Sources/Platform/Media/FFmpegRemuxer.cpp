#include "Platform/Media/FFmpegRemuxer.hpp"

#include "Platform/Media/MediaFileWriter.hpp"
#include "Platform/Media/MediaProbe.hpp"

#include <algorithm>
#include <optional>

namespace wexi {

namespace {

InputFormatContextHandle openInput(const std::filesystem::path& path) {
    AVFormatContext* raw = nullptr;
    checkFFmpeg(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), "open video file");
    return InputFormatContextHandle(raw);
}

void stopIfRequested(const MediaStopRequest& stop) {
    if (stop && stop())
        throw FFmpegError("stopped", AVERROR_EXIT);
}

int firstVideoStream(const AVFormatContext& input) {
    for (unsigned index = 0; index < input.nb_streams; ++index) {
        const AVStream& stream = *input.streams[index];
        if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream.disposition & AV_DISPOSITION_ATTACHED_PIC))
            return static_cast<int>(index);
    }
    return -1;
}

} // namespace

VideoTrackRange videoTrackRange(const std::filesystem::path& path) {
    const MediaProbeResult probe = probeMedia(path);
    const MediaTrackInfo* video = probe.first(MediaTrackKind::video);
    if (!video)
        return {};
    return {true, video->start, video->duration};
}

void remuxVideoWithAudio(const std::filesystem::path& videoPath, EncodedAudioStream* audio,
                         const std::filesystem::path& outputPath, const MediaProgress& progress,
                         const MediaStopRequest& stop) {
    InputFormatContextHandle input = openInput(videoPath);
    const int videoIndex = firstVideoStream(*input);
    if (videoIndex < 0)
        throw FFmpegError("find video track", AVERROR_STREAM_NOT_FOUND);
    for (unsigned index = 0; index < input->nb_streams; ++index) {
        if (static_cast<int>(index) != videoIndex)
            input->streams[index]->discard = AVDISCARD_ALL;
    }
    const AVStream& source = *input->streams[videoIndex];
    const AVRational videoBase = source.time_base;

    MediaFileWriter output(outputPath, "mp4");
    const int videoOut = output.addStream(*source.codecpar, videoBase);
    std::size_t matrixSize = 0;
    if (const std::uint8_t* matrix =
            av_stream_get_side_data(&source, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize)) {
        std::uint8_t* copy = av_stream_new_side_data(&output.stream(videoOut),
                                                     AV_PKT_DATA_DISPLAYMATRIX, matrixSize);
        if (!copy)
            throw FFmpegError("copy video rotation", AVERROR(ENOMEM));
        std::copy_n(matrix, matrixSize, copy);
    }
    const int audioOut = audio ? output.addStream(audio->parameters(), audio->timeBase()) : -1;
    output.start();

    const std::int64_t start = source.start_time != AV_NOPTS_VALUE ? source.start_time : 0;
    const std::int64_t duration = source.duration != AV_NOPTS_VALUE ? source.duration : 0;

    PacketHandle audioPacket = makePacket();
    bool audioPending = audio && audio->nextPacket(*audioPacket);
    // Audio goes out up to the video's current time, so that the file interleaves the two
    // without FFmpeg queueing one whole track in memory.
    const auto writeAudioUpTo = [&](std::int64_t videoTime, bool all) {
        while (audioPending) {
            if (!all && av_compare_ts(audioPacket->dts != AV_NOPTS_VALUE ? audioPacket->dts
                                                                         : audioPacket->pts,
                                      audio->timeBase(), videoTime, videoBase) > 0)
                return;
            output.write(audioOut, *audioPacket, audio->timeBase());
            av_packet_unref(audioPacket.get());
            audioPending = audio->nextPacket(*audioPacket);
        }
    };

    // A fragmented source may not state each packet's duration; without it the copied track
    // would end at its last frame's start. Each packet is held until the next one tells its
    // duration; the last one lasts to the track's stated end, else as long as the one before.
    PacketHandle held = makePacket();
    bool holding = false;
    std::int64_t lastDuration = 0;
    const auto writeHeld = [&](std::optional<std::int64_t> nextDts) {
        if (held->duration <= 0) {
            if (nextDts && held->dts != AV_NOPTS_VALUE && *nextDts > held->dts)
                held->duration = *nextDts - held->dts;
            else if (!nextDts && duration > 0 && held->pts != AV_NOPTS_VALUE &&
                     duration > held->pts)
                held->duration = duration - held->pts;
            else
                held->duration = lastDuration;
        }
        lastDuration = held->duration;
        const std::int64_t at = held->dts != AV_NOPTS_VALUE ? held->dts : held->pts;
        writeAudioUpTo(at, false);
        if (progress && duration > 0 && held->pts != AV_NOPTS_VALUE)
            progress(std::clamp(static_cast<double>(held->pts) / static_cast<double>(duration), 0.0,
                                1.0));
        output.write(videoOut, *held, videoBase);
        av_packet_unref(held.get());
        holding = false;
    };

    PacketHandle packet = makePacket();
    while (true) {
        const int result = av_read_frame(input.get(), packet.get());
        if (result == AVERROR_EOF)
            break;
        checkFFmpeg(result, "read video packet");
        stopIfRequested(stop);
        if (packet->stream_index != videoIndex) {
            av_packet_unref(packet.get());
            continue;
        }
        if (packet->pts != AV_NOPTS_VALUE)
            packet->pts -= start;
        if (packet->dts != AV_NOPTS_VALUE)
            packet->dts -= start;
        if (holding)
            writeHeld(packet->dts != AV_NOPTS_VALUE ? std::optional(packet->dts) : std::nullopt);
        av_packet_move_ref(held.get(), packet.get());
        holding = true;
    }
    if (holding)
        writeHeld(std::nullopt);
    writeAudioUpTo(0, true);
    output.finish();
    if (progress)
        progress(1.0);
}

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
