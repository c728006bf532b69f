/*
 * Turns PCM buffers in four sample formats into one float vector a channel. A converter sets up
 * its libswresample context once, for a fixed input layout; accepts compares a buffer with that
 * layout, and convert relies on the match without testing it. convert sizes its output by the
 * context's own upper bound and then trims it to what really came out. toPlanarFloat needs no
 * existing converter: it regroups float samples itself and builds a converter for a single call
 * when the samples are integers.
 */
#include "Platform/Media/AudioConverter.hpp"

#include <cstring>

namespace wexi {

namespace {

// A value outside the four enumerators ends as AV_SAMPLE_FMT_NONE, which libswresample refuses, so
// the constructor throws.
AVSampleFormat ffmpegFormat(AudioSampleFormat format) {
    switch (format) {
    case AudioSampleFormat::float32Interleaved:
        return AV_SAMPLE_FMT_FLT;
    case AudioSampleFormat::float32Planar:
        return AV_SAMPLE_FMT_FLTP;
    case AudioSampleFormat::int16Interleaved:
        return AV_SAMPLE_FMT_S16;
    case AudioSampleFormat::int16Planar:
        return AV_SAMPLE_FMT_S16P;
    }
    return AV_SAMPLE_FMT_NONE;
}

// Frees the layout on every way out of the constructor, a throw included. Copying is off because a
// layout can own heap memory, which two copies would free twice.
struct ChannelLayout {
    AVChannelLayout layout{};
    explicit ChannelLayout(int channels) { av_channel_layout_default(&layout, channels); }
    ~ChannelLayout() { av_channel_layout_uninit(&layout); }
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
};

} // namespace

std::vector<const float*> PlanarFloatAudio::pointers() const {
    std::vector<const float*> result;
    result.reserve(planes.size());
    for (const auto& plane : planes)
        result.push_back(plane.data());
    return result;
}

AudioConverter::AudioConverter(AudioSampleFormat inputFormat, int inputRate, int inputChannels,
                               int outputRate, int outputChannels)
    : inputFormat_(inputFormat), inputRate_(inputRate), inputChannels_(inputChannels),
      outputRate_(outputRate), outputChannels_(outputChannels) {
    if (inputRate <= 0 || outputRate <= 0 || inputChannels <= 0 || outputChannels <= 0) {
        throw FFmpegError("audio converter layout", AVERROR(EINVAL));
    }
    // Needed only while the context is being set up: libswresample keeps its own copies.
    ChannelLayout in(inputChannels), out(outputChannels);
    SwrContext* raw = nullptr;
    checkFFmpeg(swr_alloc_set_opts2(&raw, &out.layout, AV_SAMPLE_FMT_FLTP, outputRate, &in.layout,
                                    ffmpegFormat(inputFormat), inputRate, 0, nullptr),
                "create audio converter");
    context_.reset(raw);
    checkFFmpeg(swr_init(context_.get()), "start audio converter");
}

bool AudioConverter::accepts(const AudioSampleBuffer& buffer) const {
    return buffer.format == inputFormat_ && buffer.sampleRate == inputRate_ &&
           buffer.channels == inputChannels_;
}

PlanarFloatAudio AudioConverter::convert(const AudioSampleBuffer& buffer) {
    PlanarFloatAudio result;
    result.sampleRate = outputRate_;
    // An upper bound that also counts samples held back from earlier calls. 441 frames from 44100
    // to 48000 Hz make about 480, and the bound may be higher. A negative result is an error and
    // must be caught before the cast to size_t.
    const int capacity = swr_get_out_samples(context_.get(), buffer.frameCount);
    checkFFmpeg(capacity, "size converted audio");
    result.planes.assign(static_cast<std::size_t>(outputChannels_),
                         std::vector<float>(static_cast<std::size_t>(capacity)));
    std::vector<std::uint8_t*> out;
    for (auto& plane : result.planes)
        out.push_back(reinterpret_cast<std::uint8_t*>(plane.data()));
    // swr_convert reads one pointer for interleaved input and one a channel for planar input, so
    // planes must hold that many.
    std::vector<const std::uint8_t*> in;
    for (const auto& plane : buffer.planes)
        in.push_back(plane.data());
    const int converted =
        checkFFmpeg(swr_convert(context_.get(), out.data(), capacity, in.data(), buffer.frameCount),
                    "convert audio");
    // Drops the unused tail, so that each plane's size equals frameCount.
    for (auto& plane : result.planes)
        plane.resize(static_cast<std::size_t>(converted));
    result.frameCount = converted;
    return result;
}

PlanarFloatAudio AudioConverter::toPlanarFloat(const AudioSampleBuffer& buffer) {
    // Float input (what PulseAudio delivers) only needs its samples regrouped: no resampler.
    if (buffer.format == AudioSampleFormat::float32Planar ||
        buffer.format == AudioSampleFormat::float32Interleaved) {
        PlanarFloatAudio result;
        result.sampleRate = buffer.sampleRate;
        result.frameCount = buffer.frameCount;
        const auto frames = static_cast<std::size_t>(buffer.frameCount);
        const auto channels = static_cast<std::size_t>(buffer.channels);
        result.planes.assign(channels, std::vector<float>(frames));
        for (std::size_t c = 0; c < channels; ++c) {
            if (buffer.format == AudioSampleFormat::float32Planar) {
                // Input planes are byte vectors, hence the length in bytes.
                std::memcpy(result.planes[c].data(), buffer.planes[c].data(),
                            frames * sizeof(float));
                continue;
            }
            const float* interleaved = buffer.floatPlane(0);
            // Channel c of frame i sits at i * channels + c: in stereo, frame 3 of channel 1 is
            // sample 7.
            for (std::size_t i = 0; i < frames; ++i)
                result.planes[c][i] = interleaved[i * channels + c];
        }
        return result;
    }
    // Input and output rates are equal, so no samples stay behind in this converter when it is
    // destroyed.
    AudioConverter converter(buffer.format, buffer.sampleRate, buffer.channels, buffer.sampleRate,
                             buffer.channels);
    return converter.convert(buffer);
}

} // namespace wexi
