#pragma once

// Real media for finalisation tests and tools, written through the recorder's own writers: raw
// videos through the MP4 writer with synthetic frames, side files through the audio side-file
// writer with tones at known sample offsets.

#include "Finalization/helpers/MediaCheck.hpp"
#include "Platform/Base/MediaBuffers.hpp"
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wexi::testmedia {

constexpr int sampleRate = 48'000;

struct RawVideoSpec {
    double seconds = 2.0;
    int width = 320;
    int height = 240;
    int frameRate = 30;
    std::int64_t bitRate = 1'000'000;
    // Records a 440 Hz mono tone from the first frame into the MP4 itself, as a microphone
    // recorded without system audio is.
    bool embeddedAudio = false;
    std::string encoderPreset = "ultrafast";
};

// A tone of frequency Hz and the given amplitude from toneStart seconds on, silence before it,
// for seconds in all.
struct ToneSpec {
    double seconds = 2.0;
    double toneStart = 0.0;
    double frequency = 1000.0;
    double amplitude = 0.25;
    int channels = 1;
    int sampleRate = testmedia::sampleRate;
};

inline std::shared_ptr<PixelBuffer> picture(int width, int height, int frame) {
    auto pixels = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = pixels->plane(0) + static_cast<std::ptrdiff_t>(y) * pixels->stride(0);
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = static_cast<std::uint8_t>((x + frame * 4) & 0xff);
            row[4 * x + 1] = static_cast<std::uint8_t>((y + frame * 2) & 0xff);
            row[4 * x + 2] = static_cast<std::uint8_t>((x + y) & 0xff);
            row[4 * x + 3] = 0xff;
        }
    }
    return pixels;
}

// Interleaved float buffers of the tone, 1024 frames each, timed from start on the capture clock.
inline std::vector<AudioSampleBuffer> toneBuffers(const ToneSpec& spec, double start) {
    const int rate = spec.sampleRate;
    const auto total = std::llround(spec.seconds * rate);
    const auto toneFrom = std::llround(spec.toneStart * rate);
    std::vector<AudioSampleBuffer> buffers;
    for (long long first = 0; first < total; first += 1024) {
        const int frames = static_cast<int>(std::min<long long>(1024, total - first));
        AudioSampleBuffer buffer = AudioSampleBuffer::make(
            AudioSampleFormat::float32Interleaved, rate, spec.channels, frames,
            MediaTime::seconds(start + static_cast<double>(first) / rate));
        float* samples = buffer.floatPlane(0);
        for (int i = 0; i < frames; ++i) {
            const long long index = first + i;
            const double t = static_cast<double>(index - toneFrom) / rate;
            const float value =
                index < toneFrom
                    ? 0.0f
                    : static_cast<float>(spec.amplitude *
                                         std::sin(2.0 * std::numbers::pi * spec.frequency * t));
            for (int channel = 0; channel < spec.channels; ++channel)
                samples[i * spec.channels + channel] = value;
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

// Writes raw-video.mp4 as a capture does, its first frame at videoStart on the capture clock.
inline void writeRawVideo(const std::filesystem::path& path, const RawVideoSpec& spec,
                          double videoStart = 12.0) {
    MP4WriterOptions options;
    options.encoderPreset = spec.encoderPreset;
    MP4Writer writer(
        path, PixelSize{static_cast<double>(spec.width), static_cast<double>(spec.height)},
        spec.embeddedAudio ? std::optional(MP4Writer::defaultAudioSettings(1)) : std::nullopt,
        spec.bitRate, options);
    if (!writer.start(MediaTime::seconds(videoStart)))
        throw std::runtime_error("the MP4 writer did not start");
    const auto frames = static_cast<int>(std::llround(spec.seconds * spec.frameRate));
    const std::vector<AudioSampleBuffer> audio =
        spec.embeddedAudio ? toneBuffers({spec.seconds, 0.0, 440.0, 0.25, 1}, videoStart)
                           : std::vector<AudioSampleBuffer>{};
    std::size_t nextAudio = 0;
    const auto appendUntilTaken = [](auto&& append) {
        while (append().kind() == MP4WriterAppendOutcome::Kind::backpressure)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int frame = 0; frame < frames; ++frame) {
        const double time = videoStart + static_cast<double>(frame) / spec.frameRate;
        VideoFrame video{picture(spec.width, spec.height, frame), MediaTime::seconds(time),
                         MediaTime::make(1, spec.frameRate)};
        appendUntilTaken([&] { return writer.appendVideo(video); });
        while (nextAudio < audio.size() &&
               audio[nextAudio].presentationTime < MediaTime::seconds(time + 1.0 / spec.frameRate))
            appendUntilTaken([&] { return writer.appendAudio(audio[nextAudio]); }), ++nextAudio;
    }
    writer.finish();
}

// Writes a side file as a capture does, its first sample at start on the capture clock; returns
// the start the writer reports.
inline MediaTime writeToneSideFile(const std::filesystem::path& path, const ToneSpec& spec,
                                   double start = 0.0) {
    const bool microphone = spec.channels == 1;
    AudioSidecarWriter writer(path, microphone ? AudioSource::microphone : AudioSource::system,
                              microphone ? ChannelPolicy::firstChannelMono
                                         : ChannelPolicy::preserve);
    for (const AudioSampleBuffer& buffer : toneBuffers(spec, start))
        writer.append(buffer, false);
    const auto track = writer.close();
    if (!track)
        throw std::runtime_error("the side-file writer wrote nothing");
    return track->firstPresentationTime;
}

// A CAF file of the tone written by the ffmpeg program with one of its encoders ("pcm_s16le",
// "pcm_f32le", "alac"), as another recorder might leave it.
inline void writeToneWithFFmpeg(const std::filesystem::path& path, const std::string& codec,
                                const ToneSpec& spec) {
    std::ostringstream tone;
    tone << "if(gte(t\\," << spec.toneStart << ")\\," << spec.amplitude << "*sin(2*PI*"
         << spec.frequency << "*(t-" << spec.toneStart << "))\\,0)";
    std::string expressions = tone.str();
    for (int channel = 1; channel < spec.channels; ++channel)
        expressions += "|" + tone.str();
    std::ostringstream command;
    command << "ffmpeg -v error -nostdin -y -f lavfi -i 'aevalsrc=" << expressions
            << ":s=" << spec.sampleRate << ":d=" << spec.seconds
            << ":c=" << (spec.channels == 1 ? "mono" : "stereo") << "' -c:a " << codec << " "
            << mediacheck::quoted(path) << " 2>&1";
    const std::string output = mediacheck::runCapture(command.str());
    if (!output.empty() || !std::filesystem::exists(path))
        throw std::runtime_error("ffmpeg could not write " + path.string() + ": " + output);
}

inline std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void replaceFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Where a CAF file's audio data begins and how many bytes its header says it holds.
struct CAFData {
    std::size_t sizeField = 0; // offset of the data chunk's 64-bit size
    std::size_t start = 0;
    std::size_t bytes = 0;
};
inline CAFData cafData(const std::string& file) {
    const std::size_t chunk = file.find("data", 8);
    if (chunk == std::string::npos)
        throw std::runtime_error("no data chunk");
    CAFData data{chunk + 4, chunk + 16, 0};
    for (int i = 0; i < 8; ++i)
        data.bytes = (data.bytes << 8) | static_cast<unsigned char>(file[chunk + 4 + i]);
    data.bytes -= 4; // the edit count
    return data;
}

// What a side-file writer that was stopped leaves: the data size still "to the end of the file"
// and no packet table; keepDataBytes of the audio data were written.
inline void makeUnfinishedCAF(const std::filesystem::path& path, std::size_t keepDataBytes) {
    std::string file = fileBytes(path);
    const CAFData data = cafData(file);
    file.replace(data.sizeField, 8, std::string(8, '\xff'));
    file.resize(data.start + std::min(keepDataBytes, data.bytes));
    replaceFile(path, file);
}

} // namespace wexi::testmedia
