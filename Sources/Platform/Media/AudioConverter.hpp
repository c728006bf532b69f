#pragma once

#include "Platform/Media/FFmpegHandles.hpp"
#include "Platform/Base/MediaBuffers.hpp"

#include <vector>

namespace wexi {

// Planar 32-bit float samples: what the AAC encoders take.
struct PlanarFloatAudio {
    int sampleRate = 0;
    int frameCount = 0;
    std::vector<std::vector<float>> planes;

    int channels() const { return static_cast<int>(planes.size()); }
    // One pointer a channel, valid while the planes are unchanged.
    std::vector<const float*> pointers() const;
};

// libswresample from one PCM layout to planar float at a chosen rate and channel count. A
// converter that changes the rate keeps state from buffer to buffer; one that does not is
// stateless. Not thread-safe.
class AudioConverter {
public:
    // Throws FFmpegError when the layouts cannot be converted.
    AudioConverter(AudioSampleFormat inputFormat, int inputRate, int inputChannels, int outputRate,
                   int outputChannels);

    // Whether buffer has the input layout this converter was made for.
    bool accepts(const AudioSampleBuffer& buffer) const;
    // buffer must have the input layout and hold the samples it describes.
    PlanarFloatAudio convert(const AudioSampleBuffer& buffer);

    // The same samples as planar float, rate and channels unchanged.
    static PlanarFloatAudio toPlanarFloat(const AudioSampleBuffer& buffer);

private:
    AudioSampleFormat inputFormat_;
    int inputRate_;
    int inputChannels_;
    int outputRate_;
    int outputChannels_;
    SwrContextHandle context_;
};

} // namespace wexi
