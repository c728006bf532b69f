#pragma once

// Real media for finalisation tests and tools: raw videos written through the H.264 encoder and
// the fragmented MP4 muxer, side files written through the AAC encoder and the CAF writer, with
// tones at known sample offsets.

#include "Platform/AACEncoder.hpp"
#include "Platform/CAFWriter.hpp"
#include "Platform/H264Encoder.hpp"
#include "Platform/MP4Muxer.hpp"
#include "Platform/MediaBuffers.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <optional>
#include <vector>

namespace wexi::testmedia {

constexpr int sampleRate = 48'000;

struct RawVideoSpec {
    double seconds = 2.0;
    int width = 320;
    int height = 240;
    int frameRate = 30;
    std::int64_t bitRate = 1'000'000;
    // Writes a 440 Hz mono track into the MP4 itself, as a microphone recorded without
    // system audio would be.
    bool embeddedAudio = false;
};

// A tone of frequency Hz and the given amplitude from toneStart seconds on, silence before it,
// for seconds in all.
struct ToneSpec {
    double seconds = 2.0;
    double toneStart = 0.0;
    double frequency = 1000.0;
    double amplitude = 0.25;
    int channels = 1;
};

inline void fillPicture(PixelBuffer& pixels, int frame) {
    for (int y = 0; y < pixels.height(); ++y) {
        std::uint8_t* row = pixels.plane(0) + static_cast<std::ptrdiff_t>(y) * pixels.stride(0);
        for (int x = 0; x < pixels.width(); ++x) {
            row[4 * x + 0] = static_cast<std::uint8_t>((x + frame * 4) & 0xff);
            row[4 * x + 1] = static_cast<std::uint8_t>((y + frame * 2) & 0xff);
            row[4 * x + 2] = static_cast<std::uint8_t>((x + y) & 0xff);
            row[4 * x + 3] = 0xff;
        }
    }
}

inline std::vector<float> toneSamples(const ToneSpec& spec) {
    const auto total = static_cast<std::size_t>(std::llround(spec.seconds * sampleRate));
    const auto start = static_cast<std::size_t>(std::llround(spec.toneStart * sampleRate));
    std::vector<float> samples(total, 0.0f);
    for (std::size_t i = start; i < total; ++i) {
        const double t = static_cast<double>(i - start) / sampleRate;
        samples[i] = static_cast<float>(spec.amplitude *
                                        std::sin(2.0 * std::numbers::pi * spec.frequency * t));
    }
    return samples;
}

inline void writeRawVideo(const std::filesystem::path& path, const RawVideoSpec& spec) {
    H264EncoderSettings settings;
    settings.width = spec.width;
    settings.height = spec.height;
    settings.averageBitRate = spec.bitRate;
    settings.frameRate = spec.frameRate;
    settings.preset = "ultrafast";
    H264Encoder video(settings);
    MP4Muxer muxer(path);
    const int videoStream = muxer.addStream(video.context());
    std::optional<AACEncoder> audio;
    int audioStream = -1;
    if (spec.embeddedAudio) {
        audio.emplace(AACEncoderSettings{sampleRate, 1, 128'000});
        audioStream = muxer.addStream(audio->context());
    }
    muxer.start();
    const PacketSink videoSink = [&](AVPacket& packet) {
        muxer.writePacket(videoStream, packet, H264Encoder::timeBase);
    };
    const PacketSink audioSink = [&](AVPacket& packet) {
        muxer.writePacket(audioStream, packet, AVRational{1, sampleRate});
    };
    auto pixels = PixelBuffer::make(PixelFormat::bgra, spec.width, spec.height);
    const auto frames = static_cast<int>(std::llround(spec.seconds * spec.frameRate));
    const std::vector<float> tone = spec.embeddedAudio
                                        ? toneSamples({spec.seconds, 0.0, 440.0, 0.25, 1})
                                        : std::vector<float>{};
    const int samplesPerFrame = sampleRate / spec.frameRate;
    for (int frame = 0; frame < frames; ++frame) {
        fillPicture(*pixels, frame);
        video.encode(*pixels, static_cast<std::int64_t>(frame) * 90'000 / spec.frameRate,
                     videoSink);
        if (audio) {
            const float* plane = tone.data() + static_cast<std::ptrdiff_t>(frame) * samplesPerFrame;
            audio->write(&plane, samplesPerFrame, audioSink);
        }
    }
    video.flush(videoSink);
    if (audio)
        audio->flush(audioSink);
    muxer.finish();
}

// A CAF side file holding the tone as AAC, as the side-file writer leaves it.
inline void writeToneSideFile(const std::filesystem::path& path, const ToneSpec& spec) {
    AACEncoder encoder(AACEncoderSettings{sampleRate, spec.channels, 64'000 * spec.channels});
    CAFWriter::Description description;
    description.sampleRate = sampleRate;
    description.framesPerPacket = static_cast<std::uint32_t>(encoder.frameSize());
    description.channelsPerFrame = static_cast<std::uint32_t>(spec.channels);
    const std::vector<std::uint8_t> config = encoder.audioSpecificConfig();
    CAFWriter writer(
        path, description,
        CAFWriter::aacMagicCookie(config, static_cast<std::uint32_t>(64'000 * spec.channels)));
    const PacketSink sink = [&](AVPacket& packet) {
        writer.writePacket({packet.data, static_cast<std::size_t>(packet.size)});
    };
    const std::vector<float> samples = toneSamples(spec);
    std::vector<const float*> planes(static_cast<std::size_t>(spec.channels), samples.data());
    encoder.write(planes.data(), static_cast<int>(samples.size()), sink);
    encoder.flush(sink);
    writer.finish(encoder.samplesWritten(), encoder.primingFrames());
}

} // namespace wexi::testmedia
