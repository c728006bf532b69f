#pragma once

#include "RecorderMacCore/Writers/MP4Writer.hpp"
#include "RecorderMacCore/Writers/MicrophoneSampleSink.hpp"

#include <memory>

namespace wexi {

// Puts a recording's microphone into the MP4's own audio track. A muted stretch leaves nothing
// in the track (the MP4 track has no gaps to fill); a refused buffer is the writer's to report.
class LiveMicrophoneSink final : public MicrophoneSampleSink {
public:
    explicit LiveMicrophoneSink(std::shared_ptr<MP4Writer> writer) : writer_(std::move(writer)) {}

    void append(const AudioSampleBuffer& buffer, bool silenced) override {
        if (!silenced) {
            writer_->appendAudio(buffer);
        }
    }

private:
    const std::shared_ptr<MP4Writer> writer_;
};

} // namespace wexi
