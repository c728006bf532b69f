#pragma once

#include "Platform/Media/FFmpegHandles.hpp"

namespace wexi {

struct CodecParametersDeleter {
    void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
using CodecParametersHandle = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

// Encoded audio handed out packet by packet, in decoding order, with times in timeBase() on the
// output timeline (0 = its first sample; the encoder's priming may lie before 0).
class EncodedAudioStream {
public:
    virtual ~EncodedAudioStream() = default;

    virtual const AVCodecParameters& parameters() const = 0;
    virtual AVRational timeBase() const = 0;
    // Fills packet with the next packet; false at the end. Throws FFmpegError.
    virtual bool nextPacket(AVPacket& packet) = 0;
};

} // namespace wexi
