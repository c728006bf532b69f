/*
 * Reads the compressed packets of a file's first audio stream and hands them out one by one,
 * limited to a time range and moved by a fixed shift. The constructors choose the stream and the
 * range; nextPacket then filters what the demuxer returns until the range, the file or its whole
 * packets end. copyableAAC stands apart: it looks only at a CAF file's layout, to tell whether its
 * packets suit such copying.
 */
#include "Platform/Media/AudioFilePackets.hpp"

#include "Platform/Media/CAFFileLayout.hpp"

#include <cmath>

namespace wexi {

std::optional<AudioFilePackets::CopyableAAC>
AudioFilePackets::copyableAAC(const std::filesystem::path& path) {
    const std::optional<CAFFileLayout> layout = CAFFileLayout::read(path);
    if (!layout || !layout->isWhole() || !layout->packetTable ||
        layout->formatID != CAFFileLayout::formatAAC ||
        layout->formatFlags != CAFFileLayout::aacLowComplexity || layout->framesPerPacket != 1024)
        return std::nullopt;
    const CAFFileLayout::PacketTable& table = *layout->packetTable;
    const auto rate = static_cast<int>(layout->sampleRate);
    // The rate must be a positive whole number, and the packets must have room for priming and
    // valid frames together: 10 packets of 1024 hold 10240 frames, so 1024 of priming leaves at
    // most 9216 valid ones.
    if (rate <= 0 || static_cast<double>(rate) != layout->sampleRate || table.packetCount <= 0 ||
        table.primingFrames < 0 || table.validFrames <= 0 ||
        table.primingFrames + table.validFrames > table.packetCount * layout->framesPerPacket)
        return std::nullopt;
    return CopyableAAC{rate, layout->framesPerPacket, table.packetCount, table.primingFrames,
                       table.validFrames};
}

AudioFilePackets::AudioFilePackets(const std::filesystem::path& path, const Selection& selection)
    : input_(std::make_unique<MediaInputFile>(path)), selection_(selection) {
    AVFormatContext& input = input_->context();
    // streamIndex_ stays at the first audio stream; the demuxer is told to drop all others, later
    // audio streams included.
    for (unsigned index = 0; index < input.nb_streams; ++index) {
        if (streamIndex_ < 0 && input.streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            streamIndex_ = static_cast<int>(index);
        else
            input.streams[index]->discard = AVDISCARD_ALL;
    }
}

// Opens with no bounds first, since the limit can be converted only once the stream's time base is
// known. A limit that is zero, negative or not finite leaves the range open. With a time base of
// 1/48000, 1.5 seconds gives 72000.
AudioFilePackets::AudioFilePackets(const std::filesystem::path& path, double limitSeconds)
    : AudioFilePackets(path, Selection{}) {
    if (streamIndex_ >= 0 && std::isfinite(limitSeconds) && limitSeconds > 0) {
        const AVRational base = timeBase();
        selection_.to = std::llround(limitSeconds * base.den / base.num);
    }
}

// Call this and timeBase only when hasAudioTrack() is true: otherwise the index is -1.
const AVCodecParameters& AudioFilePackets::parameters() const {
    return *input_->context().streams[streamIndex_]->codecpar;
}

AVRational AudioFilePackets::timeBase() const {
    return input_->context().streams[streamIndex_]->time_base;
}

// Once ended_ is set, each later call returns false without reading.
bool AudioFilePackets::nextPacket(AVPacket& packet) {
    while (!ended_) {
        // Releases the caller's last packet, or the one just skipped, before the next read fills
        // it.
        av_packet_unref(&packet);
        const int result = av_read_frame(&input_->context(), &packet);
        if (result == AVERROR_EOF) {
            ended_ = true;
            break;
        }
        checkFFmpeg(result, "read audio packet");
        if (packet.stream_index != streamIndex_)
            continue;
        // A packet that runs past the end of the file: nothing whole follows.
        if (packet.flags & AV_PKT_FLAG_CORRUPT) {
            ended_ = true;
            break;
        }
        // A packet with neither time passes both bounds.
        const std::int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        if (time != AV_NOPTS_VALUE && selection_.from && time < *selection_.from)
            continue;
        // The first packet at or past the end stops the track, so times are taken to rise. With
        // from 1000 and to 3000, packets at 0, 1024, 2048 and 3072 yield the middle two.
        if (time != AV_NOPTS_VALUE && selection_.to && time >= *selection_.to) {
            ended_ = true;
            break;
        }
        // Shifted only after the bounds are tested, as those are in the file's own times. A
        // missing time is a marker value and must stay untouched.
        if (packet.pts != AV_NOPTS_VALUE)
            packet.pts -= selection_.shift;
        if (packet.dts != AV_NOPTS_VALUE)
            packet.dts -= selection_.shift;
        if (packet.duration <= 0 && selection_.packetDuration > 0)
            packet.duration = selection_.packetDuration;
        return true;
    }
    av_packet_unref(&packet);
    return false;
}

} // namespace wexi
