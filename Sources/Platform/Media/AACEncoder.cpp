/*
 * Encodes planar float audio to AAC packets. Blocks of any length enter a FIFO, and
 * encodeWholeFrames takes them out one encoder frame at a time, sanitizes them, stamps them with a
 * running sample count and hands the packets to the caller's sink. A flush ends the stream: it
 * encodes the short remainder, then drains the encoder.
 */
#include "Platform/Media/AACEncoder.hpp"

#include <algorithm>
#include <cmath>

namespace wexi {

namespace {

// The encoder refuses a frame that holds a NaN or an infinity, and a misbehaving source must
// not cost the whole file: such samples become silence, and wild values are held at a level
// far above full scale that no real source reaches.
void sanitize(AVFrame& frame) {
    constexpr float limit = 8.0f;
    for (int c = 0; c < frame.ch_layout.nb_channels; ++c) {
        auto* samples = reinterpret_cast<float*>(frame.extended_data[c]);
        for (int i = 0; i < frame.nb_samples; ++i) {
            const float value = samples[i];
            // The finite test comes first because a clamp would let NaN through: 20.0 becomes 8.0,
            // while an infinity becomes 0.
            samples[i] = std::isfinite(value) ? std::clamp(value, -limit, limit) : 0.0f;
        }
    }
}

} // namespace

AACEncoder::AACEncoder(const AACEncoderSettings& settings) {
    routeFFmpegLogsToSystemLog();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        throw FFmpegError("AAC encoder", AVERROR_ENCODER_NOT_FOUND);
    if (settings.channels <= 0 || settings.sampleRate <= 0) {
        throw FFmpegError("AAC encoder settings", AVERROR(EINVAL));
    }
    context_.reset(avcodec_alloc_context3(codec));
    if (!context_)
        throw FFmpegError("AAC context", AVERROR(ENOMEM));
    AVCodecContext& c = *context_;
    c.sample_fmt = AV_SAMPLE_FMT_FLTP;
    c.sample_rate = settings.sampleRate;
    av_channel_layout_default(&c.ch_layout, settings.channels);
    c.bit_rate = settings.bitRate;
    // One tick is one sample, so a pts is a plain sample count: at 48000 Hz, pts 48000 is one
    // second.
    c.time_base = AVRational{1, settings.sampleRate};
    // Makes the encoder put its configuration in extradata, which audioSpecificConfig() copies
    // out.
    c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    checkFFmpeg(avcodec_open2(&c, codec, nullptr), "open AAC encoder");

    // Must follow avcodec_open2, which sets frame_size. Two frames is only the starting capacity,
    // as av_audio_fifo_write grows the queue when needed.
    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, settings.channels, c.frame_size * 2));
    if (!fifo_)
        throw FFmpegError("AAC sample queue", AVERROR(ENOMEM));
    frame_ = makeFrame();
    packet_ = makePacket();
}

std::vector<std::uint8_t> AACEncoder::audioSpecificConfig() const {
    return {context_->extradata, context_->extradata + context_->extradata_size};
}

void AACEncoder::write(const float* const* planes, int frames, const PacketSink& sink) {
    if (frames <= 0)
        return;
    // av_audio_fifo_write takes void**; it only reads from the planes.
    auto data = const_cast<void**>(reinterpret_cast<const void* const*>(planes));
    if (av_audio_fifo_write(fifo_.get(), data, frames) < frames) {
        throw FFmpegError("queue AAC samples", AVERROR(ENOMEM));
    }
    samplesWritten_ += frames;
    encodeWholeFrames(sink, false);
}

void AACEncoder::writeSilence(std::int64_t frames, const PacketSink& sink) {
    const int chunk = frameSize() * 4;
    if (zeros_.empty())
        zeros_.assign(static_cast<std::size_t>(chunk), 0.0f);
    // Every channel points at the same zero buffer, which write() only reads.
    std::vector<const float*> planes(static_cast<std::size_t>(channels()), zeros_.data());
    while (frames > 0) {
        const int count = static_cast<int>(std::min<std::int64_t>(frames, chunk));
        write(planes.data(), count, sink);
        frames -= count;
    }
}

void AACEncoder::flush(const PacketSink& sink) {
    encodeWholeFrames(sink, true);
    flushEncoder(*context_, *packet_, sink);
}

void AACEncoder::encodeWholeFrames(const PacketSink& sink, bool includePartial) {
    const int size = frameSize();
    // With a frame size of 1024, 2500 queued samples give two frames and leave 452 for the next
    // write; includePartial sends those 452 as a short last frame.
    while (av_audio_fifo_size(fifo_.get()) >= size ||
           (includePartial && av_audio_fifo_size(fifo_.get()) > 0)) {
        const int count = std::min(size, av_audio_fifo_size(fifo_.get()));
        // The encoder may still hold a reference to the previous buffer, so each round drops ours
        // and allocates a new one. This also resets the fields, which is why they are all set
        // again.
        av_frame_unref(frame_.get());
        frame_->nb_samples = count;
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = context_->sample_rate;
        checkFFmpeg(av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout),
                    "AAC frame layout");
        checkFFmpeg(av_frame_get_buffer(frame_.get(), 0), "allocate AAC frame");
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), count) <
            count) {
            throw FFmpegError("read AAC samples", AVERROR_BUG);
        }
        sanitize(*frame_);
        frame_->pts = samplesEncoded_;
        samplesEncoded_ += count;
        checkFFmpeg(avcodec_send_frame(context_.get(), frame_.get()), "encode AAC frame");
        // Packets are collected after each frame, since an encoder with output pending can refuse
        // further input.
        receivePackets(*context_, *packet_, sink);
    }
}

} // namespace wexi
