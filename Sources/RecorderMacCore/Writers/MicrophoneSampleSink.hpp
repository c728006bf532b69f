#pragma once

#include "Platform/Base/MediaBuffers.hpp"

namespace wexi {

// Where a microphone capture hands the buffers its gate lets through, in arrival order, on its
// delivery queue. A silenced buffer stands for a muted stretch of the same length. Never fails:
// sinks latch their own failures.
class MicrophoneSampleSink {
public:
    virtual ~MicrophoneSampleSink() = default;
    virtual void append(const AudioSampleBuffer& buffer, bool silenced) = 0;
};

} // namespace wexi
