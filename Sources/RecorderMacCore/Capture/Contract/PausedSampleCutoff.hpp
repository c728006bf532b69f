#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "RecorderMacCore/Capture/Contract/MicrophoneCapturing.hpp"

#include <memory>
#include <utility>

namespace wexi {

// The capture threads stamp a frame or an audio buffer when they read it and post it to the
// capture queue afterwards, so a resume can overtake samples that were captured during the
// pause. Such a sample belongs to the pause: once the pause is cut from the timeline it would
// land before what was written before the pause (a frame the file cannot place, sound that
// shifts everything after it). The cutoff is the capture-clock time of the last resume; samples
// stamped earlier are dropped at intake.
//
// Capture queue only.
class PausedSampleCutoff {
public:
    void resumed(MediaTime at) { resumedAt_ = at; }
    void reset() { resumedAt_ = MediaTime::invalid(); }

    bool admits(MediaTime presentationTime) const {
        return !resumedAt_.isNumeric() || !presentationTime.isNumeric() ||
               !(presentationTime < resumedAt_);
    }

private:
    MediaTime resumedAt_ = MediaTime::invalid();
};

// Hands on the microphone buffers captured after the last resume; the others were captured in
// the pause. Called on the capture queue, which is the microphone's delivery queue.
class ResumedMicrophoneSink final : public MicrophoneSampleSink {
public:
    ResumedMicrophoneSink(std::shared_ptr<MicrophoneSampleSink> sink,
                          std::shared_ptr<const PausedSampleCutoff> cutoff)
        : sink_(std::move(sink)), cutoff_(std::move(cutoff)) {}

    void append(const AudioSampleBuffer& buffer, bool silenced) override {
        if (cutoff_->admits(buffer.presentationTime)) {
            sink_->append(buffer, silenced);
        }
    }

private:
    const std::shared_ptr<MicrophoneSampleSink> sink_;
    const std::shared_ptr<const PausedSampleCutoff> cutoff_;
};

// Microphone captures whose buffers pass the cutoff first.
inline MicrophoneCaptureFactory cutAtResume(MicrophoneCaptureFactory makeCapture,
                                            std::shared_ptr<const PausedSampleCutoff> cutoff) {
    return [makeCapture = std::move(makeCapture), cutoff = std::move(cutoff)](
               std::shared_ptr<MicrophoneSampleSink> sink,
               std::shared_ptr<SerialQueue> deliveryQueue, std::optional<std::string> deviceID) {
        return makeCapture(std::make_shared<ResumedMicrophoneSink>(std::move(sink), cutoff),
                           std::move(deliveryQueue), std::move(deviceID));
    };
}

} // namespace wexi
