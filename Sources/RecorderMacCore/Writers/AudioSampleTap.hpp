#pragma once

#include "Platform/Base/MediaTime.hpp"

#include <cstdint>

namespace wexi {

// Sees what an audio side-file writer encodes, in the order it encodes it, so that other work can
// follow the side file's own timeline while the file is written: every sample, every stretch of
// silence the writer puts in a gap or a muted stretch, and nothing of a pause. Called under the
// writer's lock: it must only hand the samples on.
class AudioSampleTap {
public:
    virtual ~AudioSampleTap() = default;
    // Before the file's first samples: the track's first presentation time, and the rate and
    // channel count of all that follows.
    virtual void began(MediaTime start, int sampleRate, int channels) = 0;
    // planes: one pointer a channel, each with frames samples.
    virtual void samples(const float* const* planes, int frames) = 0;
    virtual void silence(std::int64_t frames) = 0;
    // The writer stopped writing on a failure: the file no longer holds what was tapped.
    virtual void failed() = 0;
};

} // namespace wexi
