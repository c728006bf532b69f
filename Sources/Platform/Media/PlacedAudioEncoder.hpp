#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "Platform/Media/AACEncoder.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/EncodedAudioStream.hpp"

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

namespace wexi {

// One audio file laid onto an output timeline: sourceStart into the file's own samples (0 = its
// first real sample), for duration, beginning at insertionTime on the output.
struct AudioPlacementInput {
    std::filesystem::path url;
    MediaTime sourceStart;
    MediaTime duration;
    MediaTime insertionTime;
};

// The encoded output of a PlacedAudioEncoder.
struct PlacedAudioFormat {
    int sampleRate = 48'000;
    int channels = 2;
    std::int64_t bitRate = 192'000;
};

// Lays audio files onto one timeline by sample offsets, sums them at unity gain (no averaging,
// no normalising: each input keeps its level; the sum may clip as any mix does), and encodes the
// result as AAC. Time before, between or after the inputs is silence; the timeline ends where
// the last input ends. Mono inputs are played on every output channel at their own level; an
// input with more channels than the output gives its first ones.
// Not thread-safe, except progress(), which any thread may read.
class PlacedAudioEncoder : public EncodedAudioStream {
public:
    static constexpr int defaultSampleRate = 48'000;

    // Opens every input. Throws FFmpegError; an input without an audio track throws
    // MissingAudioTrack.
    PlacedAudioEncoder(const std::vector<AudioPlacementInput>& inputs,
                       const PlacedAudioFormat& format);
    ~PlacedAudioEncoder() override;

    struct MissingAudioTrack {
        std::filesystem::path url;
    };

    const AVCodecParameters& parameters() const override { return *parameters_; }
    AVRational timeBase() const override { return {1, sampleRate_}; }
    bool nextPacket(AVPacket& packet) override;

    std::int64_t lengthFrames() const { return totalFrames_; }
    int channels() const { return channels_; }
    // Fraction of the timeline encoded so far, 0...1.
    double progress() const { return progress_.load(std::memory_order_relaxed); }

private:
    struct Input {
        std::unique_ptr<AudioFileReader> reader;
        std::int64_t begin = 0; // output frame where it starts
        std::int64_t end = 0;   // output frame where it stops
    };

    void renderNextChunk();

    int sampleRate_;
    int channels_;
    std::vector<Input> inputs_;
    std::int64_t totalFrames_ = 0;
    std::int64_t rendered_ = 0;
    bool flushed_ = false;
    std::unique_ptr<AACEncoder> encoder_;
    CodecParametersHandle parameters_;
    std::deque<PacketHandle> ready_;
    std::vector<std::vector<float>> mix_;
    std::vector<std::vector<float>> scratch_;
    std::atomic<double> progress_{0};
};

} // namespace wexi
