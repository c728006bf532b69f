#pragma once

#include "RecorderMacCore/Writers/MicrophoneSampleSink.hpp"

#include <memory>

namespace wexi {

class MP4Writer;

// Puts a recording's microphone into the MP4's own audio track. A muted stretch leaves nothing
// in the track; a buffer the writer refuses (busy, failed) is lost, and any report of it is the
// writer's own.
class LiveMicrophoneSink final : public MicrophoneSampleSink {
public:
    explicit LiveMicrophoneSink(std::shared_ptr<MP4Writer> writer);

    void append(const AudioSampleBuffer& buffer, bool silenced) override;

private:
    std::shared_ptr<MP4Writer> writer_;
};

} // namespace wexi
