#pragma once

#include "Platform/Media/FFmpegHandles.hpp"
#include "Platform/Base/MediaBuffers.hpp"

#include <cstdint>
#include <string>

namespace wexi {

struct H264EncoderSettings {
    // The encoded picture size; odd values are rounded down to even (4:2:0 needs even sides).
    int width = 0;
    int height = 0;
    std::int64_t averageBitRate = 0;
    int frameRate = 30;
    int maxKeyFrameInterval = 60;
    // 0 chooses from the number of cores.
    int threads = 0;
    std::string preset = "veryfast";
};

// libx264 behind a small interface: High profile, no B-frames, BT.709, a key frame at least
// every maxKeyFrameInterval frames, an average bit rate with a VBV of the same rate. Pictures
// of another size or pixel format are converted first. Not thread-safe: one thread drives it.
class H264Encoder {
public:
    static constexpr AVRational timeBase{1, 90'000};

    // Throws FFmpegError when libx264 is missing or refuses the settings.
    explicit H264Encoder(const H264EncoderSettings& settings);

    // pts in timeBase; every packet that becomes ready goes to sink, pts and dts in timeBase.
    void encode(const PixelBuffer& pixels, std::int64_t pts, const PacketSink& sink);
    // Drains the packets still inside the encoder; the encoder takes no pictures afterwards.
    void flush(const PacketSink& sink);

    const AVCodecContext& context() const { return *context_; }
    int width() const { return context_->width; }
    int height() const { return context_->height; }

private:
    void convert(const PixelBuffer& pixels);

    CodecContextHandle context_;
    FrameHandle picture_;
    PacketHandle packet_;
    SwsContextHandle scaler_;
    PixelFormat scalerFormat_ = PixelFormat::bgra;
    int scalerWidth_ = 0;
    int scalerHeight_ = 0;
};

} // namespace wexi
