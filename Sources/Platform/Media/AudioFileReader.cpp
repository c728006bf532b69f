#include "Platform/Media/AudioFileReader.hpp"

#include "Platform/Media/CAFFileLayout.hpp"
#include "Platform/Media/CAFWriter.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

namespace wexi {

namespace {

// What FFmpeg's AAC encoder puts before the first real sample. A side file whose packet table is
// missing was written by our writer with that encoder, and the table is what would have said so.
constexpr std::int32_t assumedAACPriming = 1024;

// The bytes that let FFmpeg read a CAF file of AAC whose writer stopped before it wrote the data
// size and the packet table: the data size of what is there, and a table of one packet holding
// all of it. The AAC decoder then takes the packets one after another out of that one run.
MediaInputFile::View unfinishedAACView(const CAFFileLayout& layout) {
    const std::int64_t bytes = layout.availableDataBytes();
    MediaInputFile::View view;
    std::vector<std::uint8_t> size(8);
    for (int i = 0; i < 8; ++i)
        size[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(static_cast<std::uint64_t>(bytes + 4) >> (56 - 8 * i));
    view.patches.push_back({layout.dataSizeOffset, std::move(size)});
    const std::uint32_t packetSizes[] = {static_cast<std::uint32_t>(bytes)};
    view.appended = CAFWriter::packetTableChunk({1, 0, assumedAACPriming, 0}, packetSizes);
    return view;
}

bool isUnfinishedAAC(const CAFFileLayout& layout) {
    const std::int64_t bytes = layout.availableDataBytes();
    // One packet must fit in memory and in FFmpeg's packet size.
    return layout.formatID == CAFFileLayout::formatAAC && !layout.packetTable && bytes > 0 &&
           bytes < std::int64_t{1} << 30;
}

} // namespace

AudioFileReader::AudioFileReader(const std::filesystem::path& path, int outputSampleRate)
    : outputSampleRate_(outputSampleRate) {
    const std::optional<CAFFileLayout> layout = CAFFileLayout::read(path);
    MediaInputFile::View view;
    if (layout && layout->hasData()) {
        cutShort_ = !layout->isWhole();
        if (isUnfinishedAAC(*layout)) {
            view = unfinishedAACView(*layout);
            recovering_ = true;
        }
    }
    input_ = std::make_unique<MediaInputFile>(path, std::move(view));
    AVFormatContext& input = input_->context();
    for (unsigned index = 0; index < input.nb_streams; ++index) {
        if (input.streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            streamIndex_ = static_cast<int>(index);
            break;
        }
    }
    if (streamIndex_ < 0)
        return;
    AVStream& stream = *input.streams[streamIndex_];
    for (unsigned index = 0; index < input.nb_streams; ++index) {
        if (static_cast<int>(index) != streamIndex_)
            input.streams[index]->discard = AVDISCARD_ALL;
    }

    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!codec)
        throw FFmpegError("find audio decoder", AVERROR_DECODER_NOT_FOUND);
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_)
        throw FFmpegError("allocate audio decoder", AVERROR(ENOMEM));
    checkFFmpeg(avcodec_parameters_to_context(decoder_.get(), stream.codecpar),
                "audio decoder parameters");
    decoder_->pkt_timebase = stream.time_base;
    checkFFmpeg(avcodec_open2(decoder_.get(), codec, nullptr), "open audio decoder");
    channels_ = decoder_->ch_layout.nb_channels;
    inputSampleRate_ = decoder_->sample_rate;
    if (channels_ <= 0 || inputSampleRate_ <= 0)
        throw FFmpegError("audio track layout", AVERROR_INVALIDDATA);
    if (const int bits = av_get_bits_per_sample(stream.codecpar->codec_id); bits > 0)
        pcmBlockAlign_ =
            stream.codecpar->block_align > 0 ? stream.codecpar->block_align : channels_ * bits / 8;
    packet_ = makePacket();
    frame_ = makeFrame();
    pending_.assign(static_cast<std::size_t>(channels_), {});

    // FFmpeg's CAF demuxer ignores the packet table's priming and remainder, so the decoder
    // hands out the encoder's priming first; the table says how much of it to drop and where
    // the real samples end.
    std::optional<std::int64_t> inputLength;
    if (layout) {
        if (recovering_) {
            primingToDrop_ = assumedAACPriming;
        } else if (layout->packetTable) {
            primingToDrop_ = std::max<std::int32_t>(layout->packetTable->primingFrames, 0);
            if (layout->isWhole() && layout->packetTable->validFrames > 0)
                inputSamplesLeft_ = layout->packetTable->validFrames;
        }
        inputLength = layout->statedFrames();
    } else if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        inputLength = av_rescale_q(stream.duration, stream.time_base, {1, inputSampleRate_});
    }
    if (inputLength)
        lengthFrames_ = av_rescale(*inputLength, outputSampleRate_, inputSampleRate_);
}

AudioFileReader::~AudioFileReader() = default;

std::int64_t AudioFileReader::readToEnd() {
    constexpr int chunk = 8192;
    std::vector<std::vector<float>> scratch(static_cast<std::size_t>(std::max(channels_, 1)),
                                            std::vector<float>(chunk));
    std::int64_t total = 0;
    while (const int got = read(scratch, 0, chunk))
        total += got;
    return total;
}

void AudioFileReader::skip(std::int64_t frames) {
    while (frames > 0) {
        const std::size_t available = pending_[0].size() - pendingOffset_;
        if (available == 0) {
            if (!fill())
                return;
            continue;
        }
        const auto taken = static_cast<std::size_t>(
            std::min<std::int64_t>(frames, static_cast<std::int64_t>(available)));
        pendingOffset_ += taken;
        frames -= static_cast<std::int64_t>(taken);
    }
}

int AudioFileReader::read(std::vector<std::vector<float>>& planes, int offset, int frames) {
    int given = 0;
    while (given < frames) {
        const std::size_t available = pending_[0].size() - pendingOffset_;
        if (available == 0) {
            if (!fill())
                break;
            continue;
        }
        const auto count =
            std::min<std::size_t>(available, static_cast<std::size_t>(frames - given));
        for (std::size_t channel = 0; channel < pending_.size(); ++channel) {
            std::copy_n(pending_[channel].begin() + static_cast<std::ptrdiff_t>(pendingOffset_),
                        count, planes[channel].begin() + offset + given);
        }
        pendingOffset_ += count;
        given += static_cast<int>(count);
    }
    return given;
}

bool AudioFileReader::readPacket() {
    while (true) {
        const int result = av_read_frame(input_->operator->(), packet_.get());
        if (result == AVERROR_EOF)
            return false;
        // Past the end of a file cut short, the reader may fail in ways of its own.
        if (result < 0 && cutShort_)
            return false;
        checkFFmpeg(result, "read audio packet");
        if (packet_->stream_index != streamIndex_) {
            av_packet_unref(packet_.get());
            continue;
        }
        if (!(packet_->flags & AV_PKT_FLAG_CORRUPT))
            return true;
        // A packet that runs past the end of the file: nothing after it is there. Linear PCM
        // keeps the whole samples it holds; any other codec loses the packet.
        if (pcmBlockAlign_ > 0 && packet_->size >= pcmBlockAlign_) {
            av_shrink_packet(packet_.get(), packet_->size - packet_->size % pcmBlockAlign_);
            packet_->flags &= ~AV_PKT_FLAG_CORRUPT;
            cutShort_ = true;
            return true;
        }
        av_packet_unref(packet_.get());
        return false;
    }
}

bool AudioFileReader::fill() {
    if (!hasAudioTrack())
        return false;
    for (auto& plane : pending_)
        plane.clear();
    pendingOffset_ = 0;
    while (pending_[0].empty()) {
        if (decoderDrained_)
            return false;
        const int received = avcodec_receive_frame(decoder_.get(), frame_.get());
        if (received == 0) {
            appendDecoded(*frame_);
            av_frame_unref(frame_.get());
            continue;
        }
        if (received == AVERROR_EOF) {
            decoderDrained_ = true;
            // What the resampler still holds.
            if (resampler_)
                appendDecoded(*frame_);
            continue;
        }
        if (received != AVERROR(EAGAIN)) {
            // The packet the writer did not finish: the audio ends before it.
            if (recovering_) {
                decoderDrained_ = true;
                if (resampler_)
                    appendDecoded(*frame_);
                continue;
            }
            checkFFmpeg(received, "decode audio");
        }
        if (inputEnded_) {
            decoderDrained_ = true;
            continue;
        }
        if (!readPacket()) {
            inputEnded_ = true;
            checkFFmpeg(avcodec_send_packet(decoder_.get(), nullptr), "flush audio decoder");
            continue;
        }
        const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (sent < 0 && recovering_) {
            inputEnded_ = true;
            avcodec_send_packet(decoder_.get(), nullptr);
            continue;
        }
        checkFFmpeg(sent, "decode audio packet");
    }
    return true;
}

void AudioFileReader::appendDecoded(const AVFrame& frame) {
    // Trim in input samples: priming off the front, padding past the real length off the end.
    int first = 0;
    int count = decoderDrained_ ? 0 : frame.nb_samples;
    if (primingToDrop_ > 0 && count > 0) {
        const auto dropped = static_cast<int>(std::min<std::int64_t>(primingToDrop_, count));
        first = dropped;
        count -= dropped;
        primingToDrop_ -= dropped;
    }
    if (inputSamplesLeft_) {
        count = static_cast<int>(std::min<std::int64_t>(count, *inputSamplesLeft_));
        *inputSamplesLeft_ -= count;
    }

    const auto format =
        static_cast<AVSampleFormat>(decoderDrained_ ? AV_SAMPLE_FMT_FLTP : frame.format);
    const bool direct =
        !resampler_ && format == AV_SAMPLE_FMT_FLTP && inputSampleRate_ == outputSampleRate_;
    if (direct) {
        for (int channel = 0; channel < channels_; ++channel) {
            const auto* samples = reinterpret_cast<const float*>(frame.extended_data[channel]);
            pending_[static_cast<std::size_t>(channel)].insert(
                pending_[static_cast<std::size_t>(channel)].end(), samples + first,
                samples + first + count);
        }
        return;
    }

    if (!resampler_) {
        if (decoderDrained_)
            return;
        SwrContext* context = nullptr;
        AVChannelLayout layout{};
        checkFFmpeg(av_channel_layout_copy(&layout, &frame.ch_layout), "audio layout");
        // Same layout in and out: swresample only converts the format and rate, it never
        // rematrixes or scales the level.
        checkFFmpeg(swr_alloc_set_opts2(&context, &layout, AV_SAMPLE_FMT_FLTP, outputSampleRate_,
                                        &layout, format, inputSampleRate_, 0, nullptr),
                    "audio resampler");
        av_channel_layout_uninit(&layout);
        resampler_.reset(context);
        checkFFmpeg(swr_init(resampler_.get()), "start audio resampler");
    }
    std::vector<const std::uint8_t*> inputs(static_cast<std::size_t>(channels_), nullptr);
    if (count > 0) {
        const int bytes = av_get_bytes_per_sample(format);
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        for (int channel = 0; channel < channels_; ++channel) {
            const std::uint8_t* base = frame.extended_data[planar ? channel : 0];
            inputs[static_cast<std::size_t>(channel)] =
                base + static_cast<std::ptrdiff_t>(first) * bytes * (planar ? 1 : channels_);
        }
    }
    const int capacity = swr_get_out_samples(resampler_.get(), count);
    if (capacity <= 0)
        return;
    std::vector<std::vector<float>> converted(
        static_cast<std::size_t>(channels_),
        std::vector<float>(static_cast<std::size_t>(capacity)));
    std::vector<std::uint8_t*> outputs;
    for (auto& plane : converted)
        outputs.push_back(reinterpret_cast<std::uint8_t*>(plane.data()));
    const int produced = checkFFmpeg(swr_convert(resampler_.get(), outputs.data(), capacity,
                                                 count > 0 ? inputs.data() : nullptr, count),
                                     "resample audio");
    for (std::size_t channel = 0; channel < converted.size(); ++channel) {
        pending_[channel].insert(pending_[channel].end(), converted[channel].begin(),
                                 converted[channel].begin() + produced);
    }
}

} // namespace wexi
