#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Capture/Contract/CapturingManifestUpdater.hpp"
#include "RecorderMacCore/Capture/Contract/PausedSampleCutoff.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingMicrophone.hpp"
#include "RecorderMacCore/Capture/ScreenCapturing.hpp"
#include "RecorderMacCore/Finalization/AudioPremix.hpp"
#include "RecorderMacCore/Markup/CaptureAppendBarrier.hpp"
#include "RecorderMacCore/Markup/CaptureFrameProcessing.hpp"
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace wexi {

// What a screen recording does with the media that reaches its capture queue: the stream's frames
// go through the frame processor into the MP4 writer, whose first frame starts the recording's
// timeline; the stream's system audio goes into its side file; a pause stops both and is cut out
// of every timeline at the resume; and a markup capture barrier waits for the first frame that
// shows the latest markup, letting one frame through a pause for it.
//
// Threads: it lives on the capture queue of the controller that owns it, and every member runs
// there, inside the controller's blocks or the blocks it posts itself (the frame processor's
// answers, the barrier's timeout).
class CaptureMediaIntake final : public std::enable_shared_from_this<CaptureMediaIntake> {
public:
    // What the intake is built from; shared with the controller, which sets the frame processor
    // up for each recording and asks it for markup.
    struct Collaborators {
        std::shared_ptr<SerialQueue> queue;
        std::shared_ptr<CaptureFrameProcessing> frameProcessor;
        // The capture clock.
        MonotonicClock clock;
        // Drops what was captured during a pause but delivered after its resume; the microphone
        // delivers through it too.
        std::shared_ptr<PausedSampleCutoff> pausedSampleCutoff;
        // Paused and resumed with the recording; its side file is handed off and cut with the
        // others.
        std::shared_ptr<RecordingMicrophone> microphone;
    };

    // A started recording's files as the controller installs them.
    struct Installation {
        std::shared_ptr<MP4Writer> writer;
        std::shared_ptr<AudioSidecarWriter> systemAudioWriter;
        // Learns the first frame's time; none: no mix as the recording goes.
        std::shared_ptr<AudioPremix> premix;
        // Records the video's start time in the manifest as soon as it is known.
        std::shared_ptr<CapturingManifestUpdater> manifestUpdater;
        // Told, on the capture queue, that the markup could not be drawn on a frame.
        std::function<void()> markupDegraded;
    };

    // What the controller takes back when its recording ends.
    struct Taken {
        std::shared_ptr<MP4Writer> writer;
        std::shared_ptr<AudioSidecarWriter> systemAudioWriter;
        std::shared_ptr<AudioPremix> premix;
        std::shared_ptr<CapturingManifestUpdater> manifestUpdater;
        // None: no frame started the recording.
        std::optional<MediaTime> videoStartTime;
    };

    // The answer of a markup capture barrier: the sequence number of the frame that shows the
    // markup, or none when no such frame reached the file.
    using BarrierAnswer = std::function<void(std::optional<std::uint64_t> sequence)>;

    static std::shared_ptr<CaptureMediaIntake> create(Collaborators collaborators);
    CaptureMediaIntake(const CaptureMediaIntake&) = delete;
    CaptureMediaIntake& operator=(const CaptureMediaIntake&) = delete;

    // Capture queue only, all of them.

    // Starts taking a new recording's media, unpaused.
    void install(Installation installation);
    // The recording ends: media is refused from here on, as if paused, and a barrier gives up.
    void close();
    // The recording's source ended: no terminal frame comes for a barrier any more.
    void sourceEnded();
    // Forgets the recording; what it wrote to is the caller's to finish or discard.
    Taken take();

    // Whether a recording with an MP4 writer is installed.
    bool isRecording() const;
    // What a microphone switched on now learns of the recording.
    RecordingMicrophone::Recording microphoneRecording() const;

    void takeScreenSample(const ScreenFrameSample& sample);
    void takeSystemAudio(const AudioSampleBuffer& buffer);

    // Stops the media at once; `paused` runs once a frame composed before the pause has been
    // written or dropped.
    void pause(std::function<void()> paused);
    // Cuts the pause out of every timeline and takes media again; `resumed` runs once that is
    // done, after the composition in flight, if any, came back.
    void resume(std::function<void()> resumed);
    // Runs `drained` once the composition in flight, if any, has been written or dropped.
    void drain(std::function<void()> drained);
    // Hands what the writers hold to the file system; the future is ready once the video has
    // reached it.
    std::future<void> handOffHeldMedia();

    // Waits for the first frame appended after the latest markup; throws MarkupSceneError
    // unavailable when the recording takes no frames. During a pause one frame is let through
    // for it, with no paused time reaching the file.
    void awaitMarkupBarrier(BarrierAnswer answer);

private:
    explicit CaptureMediaIntake(Collaborators collaborators);

    MP4WriterAppendOutcome appendFrame(const VideoFrame& frame,
                                       std::optional<std::int64_t> visibleRevision);
    void letTerminalVideoFrameThrough();
    void withdrawTerminalVideoFrame();
    void closeOpenPause();
    CaptureAppendBarrier& captureAppendBarrier();

    const std::shared_ptr<SerialQueue> queue_;
    // What every member asserts first: the intake shares its owner's capture queue.
    const SequenceChecker sequence_{*queue_};
    const std::shared_ptr<CaptureFrameProcessing> frameProcessor_;
    const MonotonicClock clock_;
    const std::shared_ptr<PausedSampleCutoff> pausedSampleCutoff_;
    const std::shared_ptr<RecordingMicrophone> microphone_;

    std::shared_ptr<MP4Writer> writer_ WEXI_GUARDED_BY(sequence_);
    std::shared_ptr<AudioSidecarWriter> systemAudioWriter_ WEXI_GUARDED_BY(sequence_);
    // Learns the first frame's time; the side files feed it themselves.
    std::shared_ptr<AudioPremix> premix_ WEXI_GUARDED_BY(sequence_);
    std::shared_ptr<CapturingManifestUpdater> manifestUpdater_ WEXI_GUARDED_BY(sequence_);
    std::function<void()> markupDegraded_ WEXI_GUARDED_BY(sequence_);
    std::optional<MediaTime> videoStartTime_ WEXI_GUARDED_BY(sequence_);
    bool didStartSession_ WEXI_GUARDED_BY(sequence_) = false;
    bool paused_ WEXI_GUARDED_BY(sequence_) = false;
    bool acceptsScreenSamples_ WEXI_GUARDED_BY(sequence_) = false;
    CaptureBarrierVideoIntake barrierVideoIntake_ WEXI_GUARDED_BY(sequence_);
    // Made on first use, with a timeout on the capture queue.
    std::shared_ptr<CaptureAppendBarrier> captureAppendBarrier_ WEXI_GUARDED_BY(sequence_);
};

} // namespace wexi
