#pragma once

#include "Platform/Media/FFmpegHandles.hpp"

#include <cstdint>
#include <vector>

namespace wexi {

struct AACEncoderSettings {
    int sampleRate = 48'000;
    int channels = 1;
    std::int64_t bitRate = 128'000;
};

// FFmpeg's native AAC-LC encoder fed with planar float samples of any count: samples are
// gathered into whole encoder frames. Packet times count samples from the first sample written
// (timeBase 1/sampleRate); the encoder's priming makes the first packet start before zero.
// Not thread-safe: one thread drives it.
class AACEncoder {
public:
    // Throws FFmpegError when the encoder refuses the settings.
    explicit AACEncoder(const AACEncoderSettings& settings);

    // planes: one pointer a channel, each with frames samples.
    void write(const float* const* planes, int frames, const PacketSink& sink);
    void writeSilence(std::int64_t frames, const PacketSink& sink);
    // Encodes what is left, a short last frame included, and drains the encoder.
    void flush(const PacketSink& sink);

    int sampleRate() const { return context_->sample_rate; }
    int channels() const { return context_->ch_layout.nb_channels; }
    int frameSize() const { return context_->frame_size; }
    // Samples of encoder delay at the start of the decoded stream.
    int primingFrames() const { return context_->initial_padding; }
    std::int64_t samplesWritten() const { return samplesWritten_; }
    // The AudioSpecificConfig the decoder needs.
    std::vector<std::uint8_t> audioSpecificConfig() const;
    const AVCodecContext& context() const { return *context_; }

private:
    void encodeWholeFrames(const PacketSink& sink, bool includePartial);

    CodecContextHandle context_;
    AudioFifoHandle fifo_;
    FrameHandle frame_;
    PacketHandle packet_;
    std::int64_t samplesWritten_ = 0;
    std::int64_t samplesEncoded_ = 0;
    std::vector<float> zeros_;
};

} // namespace wexi
