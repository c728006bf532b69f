#include "RecorderMacCore/Capture/CaptureMediaIntake.hpp"

#include "RecorderMacCore/Markup/MarkupSceneError.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

namespace wexi {

namespace {

constexpr std::chrono::milliseconds markupBarrierTimeout{250};

MediaTime captureClockNow(const MonotonicClock& clock) {
    return MediaTime::nanoseconds(static_cast<std::int64_t>(clock()));
}

} // namespace

std::shared_ptr<CaptureMediaIntake> CaptureMediaIntake::create(Collaborators collaborators) {
    if (!collaborators.queue || !collaborators.frameProcessor || !collaborators.clock ||
        !collaborators.pausedSampleCutoff || !collaborators.microphone) {
        throw std::invalid_argument("a capture's media intake needs all its collaborators");
    }
    return std::shared_ptr<CaptureMediaIntake>(new CaptureMediaIntake(std::move(collaborators)));
}

CaptureMediaIntake::CaptureMediaIntake(Collaborators collaborators)
    : queue_(std::move(collaborators.queue)),
      frameProcessor_(std::move(collaborators.frameProcessor)),
      clock_(std::move(collaborators.clock)),
      pausedSampleCutoff_(std::move(collaborators.pausedSampleCutoff)),
      microphone_(std::move(collaborators.microphone)) {}

// MARK: - Recording

void CaptureMediaIntake::install(Installation installation) {
    sequence_.assertOnQueue();
    writer_ = std::move(installation.writer);
    systemAudioWriter_ = std::move(installation.systemAudioWriter);
    premix_ = std::move(installation.premix);
    manifestUpdater_ = std::move(installation.manifestUpdater);
    markupDegraded_ = std::move(installation.markupDegraded);
    videoStartTime_.reset();
    captureAppendBarrier().reset();
    barrierVideoIntake_.reset();
    pausedSampleCutoff_->reset();
    didStartSession_ = false;
    paused_ = false;
    acceptsScreenSamples_ = true;
}

void CaptureMediaIntake::close() {
    sequence_.assertOnQueue();
    acceptsScreenSamples_ = false;
    paused_ = true;
    barrierVideoIntake_.reset();
    captureAppendBarrier().cancel();
}

void CaptureMediaIntake::sourceEnded() {
    sequence_.assertOnQueue();
    barrierVideoIntake_.reset();
    captureAppendBarrier().cancel();
}

CaptureMediaIntake::Taken CaptureMediaIntake::take() {
    sequence_.assertOnQueue();
    Taken taken{
        .writer = std::exchange(writer_, nullptr),
        .systemAudioWriter = std::exchange(systemAudioWriter_, nullptr),
        .premix = std::exchange(premix_, nullptr),
        .manifestUpdater = std::exchange(manifestUpdater_, nullptr),
        .videoStartTime = std::exchange(videoStartTime_, std::nullopt),
    };
    didStartSession_ = false;
    paused_ = false;
    acceptsScreenSamples_ = false;
    barrierVideoIntake_.reset();
    pausedSampleCutoff_->reset();
    captureAppendBarrier().cancel();
    return taken;
}

bool CaptureMediaIntake::isRecording() const {
    sequence_.assertOnQueue();
    return writer_ != nullptr;
}

RecordingMicrophone::Recording CaptureMediaIntake::microphoneRecording() const {
    sequence_.assertOnQueue();
    // An MP4 with an audio track of its own takes the microphone there.
    return RecordingMicrophone::Recording{
        .writer = writer_, .paused = paused_, .audioTrackTakesMicrophone = true};
}

// MARK: - Samples

void CaptureMediaIntake::takeScreenSample(const ScreenFrameSample& sample) {
    sequence_.assertOnQueue();
    const VideoFrame& frame = sample.frame;
    if (!frame.pixels || !frame.presentationTime.isNumeric()) {
        return;
    }
    if (sample.status != ScreenFrameStatus::complete) {
        return;
    }
    if (!acceptsScreenSamples_ || !pausedSampleCutoff_->admits(frame.presentationTime)) {
        return;
    }
    if (paused_) {
        switch (barrierVideoIntake_.takePausedFrame(frame.presentationTime)) {
        case CaptureBarrierVideoIntake::PausedFrame::write:
            break;
        case CaptureBarrierVideoIntake::PausedFrame::dropAndBeginPause:
            if (writer_) {
                writer_->beginPause();
            }
            return;
        case CaptureBarrierVideoIntake::PausedFrame::drop:
            return;
        }
    }
    if (!didStartSession_) {
        if (!writer_) {
            return;
        }
        didStartSession_ = writer_->start(frame.presentationTime);
        if (!didStartSession_) {
            return;
        }
        videoStartTime_ = frame.presentationTime;
        if (premix_) {
            premix_->videoStarted(frame.presentationTime);
        }
        if (manifestUpdater_) {
            manifestUpdater_->videoStarted(frame.presentationTime);
        }
    }
    const std::weak_ptr<CaptureMediaIntake> weak = weak_from_this();
    frameProcessor_->append(
        frame,
        [weak](const VideoFrame& processed, std::optional<std::int64_t> visibleRevision) {
            const auto self = weak.lock();
            return self ? self->appendFrame(processed, visibleRevision)
                        : MP4WriterAppendOutcome::failure();
        },
        [weak] {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            self->sequence_.assertOnQueue();
            if (self->markupDegraded_) {
                self->markupDegraded_();
            }
        },
        queue_);
}

MP4WriterAppendOutcome
CaptureMediaIntake::appendFrame(const VideoFrame& frame,
                                std::optional<std::int64_t> visibleRevision) {
    sequence_.assertOnQueue();
    const MP4WriterAppendOutcome outcome =
        writer_ ? writer_->appendVideo(frame) : MP4WriterAppendOutcome::failure();
    captureAppendBarrier().record(outcome, visibleRevision);
    barrierVideoIntake_.finishAppend(outcome);
    return outcome;
}

void CaptureMediaIntake::takeSystemAudio(const AudioSampleBuffer& buffer) {
    sequence_.assertOnQueue();
    if (!paused_ && systemAudioWriter_ && pausedSampleCutoff_->admits(buffer.presentationTime)) {
        systemAudioWriter_->append(buffer, false);
    }
}

std::future<void> CaptureMediaIntake::handOffHeldMedia() {
    sequence_.assertOnQueue();
    const auto handedOff = std::make_shared<std::promise<void>>();
    std::future<void> result = handedOff->get_future();
    if (systemAudioWriter_) {
        systemAudioWriter_->handOff();
    }
    if (const auto& sideFile = microphone_->sideFile()) {
        sideFile->handOff();
    }
    if (writer_) {
        writer_->handOff([handedOff] { handedOff->set_value(); });
    } else {
        handedOff->set_value();
    }
    return result;
}

// MARK: - Pause and resume

void CaptureMediaIntake::pause(std::function<void()> paused) {
    sequence_.assertOnQueue();
    paused_ = true;
    microphone_->setSessionPaused(true);
    // While a barrier's terminal frame is awaited the pause is already in effect and begins
    // again after that frame; beginning it now would place the frame after frames that follow
    // the pause.
    if (writer_ && !barrierVideoIntake_.acceptsTerminalVideoFrame()) {
        writer_->beginPause();
    }
    // A frame accepted just before the pause is written (or dropped) before the pause is done.
    drain(std::move(paused));
}

void CaptureMediaIntake::drain(std::function<void()> drained) {
    sequence_.assertOnQueue();
    if (frameProcessor_->compositionInFlight()) {
        frameProcessor_->addDrainWaiter(std::move(drained));
    } else {
        drained();
    }
}

void CaptureMediaIntake::resume(std::function<void()> resumed) {
    sequence_.assertOnQueue();
    // Runs once the frame processor has handed back the composition in flight, if any.
    drain([self = shared_from_this(), resumed = std::move(resumed)] {
        self->sequence_.assertOnQueue();
        if (self->writer_) {
            self->closeOpenPause();
        }
        // Read after the pause was measured, so that every sample let in lies after the last one
        // written before the pause once the pause is cut.
        self->pausedSampleCutoff_->resumed(captureClockNow(self->clock_));
        self->paused_ = false;
        self->barrierVideoIntake_.reset();
        self->microphone_->setSessionPaused(false);
        resumed();
    });
}

void CaptureMediaIntake::closeOpenPause() {
    sequence_.assertOnQueue();
    MediaTime elapsed = writer_->endPause();
    // The writer forgets a pause that ended before its first frame (its timeline starts at that
    // frame), so the side files must not lose that time either, or they would run ahead of the
    // video by the pause's length.
    if (!didStartSession_) {
        elapsed = MediaTime::zero();
    }
    const MediaTime offset = writer_->presentationTimeOffset();
    if (systemAudioWriter_) {
        systemAudioWriter_->compressPresentationTimeline(elapsed, offset);
    }
    microphone_->compressPresentationTimeline(elapsed, offset);
}

// MARK: - Markup capture barrier

void CaptureMediaIntake::awaitMarkupBarrier(BarrierAnswer answer) {
    sequence_.assertOnQueue();
    if (!acceptsScreenSamples_ || !writer_) {
        throw MarkupSceneError(MarkupSceneError::Kind::unavailable);
    }
    const std::weak_ptr<CaptureMediaIntake> weak = weak_from_this();
    const bool waiting = captureAppendBarrier().waitForLaterAppend(
        markupBarrierTimeout, frameProcessor_->barrierRevision(),
        [weak, answer = std::move(answer)](CaptureAppendBarrier::Result result) {
            if (const auto* sequence = std::get_if<std::uint64_t>(&result)) {
                answer(*sequence);
                return;
            }
            // A wait refused at once (unavailable) never let a frame through; it must not take
            // the pending one's.
            const auto self = weak.lock();
            if (self && std::get<CaptureAppendBarrierError>(result) !=
                            CaptureAppendBarrierError::unavailable) {
                self->withdrawTerminalVideoFrame();
            }
            answer(std::nullopt);
        });
    if (waiting && paused_) {
        // A frame composed before the pause goes out first, with the pause still open; the frame
        // let through then waits for the latest markup to be drawn, so that it shows what the
        // barrier waits for.
        frameProcessor_->addSceneReadyWaiter([weak] {
            if (const auto self = weak.lock()) {
                self->letTerminalVideoFrameThrough();
            }
        });
    }
}

void CaptureMediaIntake::letTerminalVideoFrameThrough() {
    sequence_.assertOnQueue();
    if (!paused_ || !writer_ || !captureAppendBarrier().hasPendingWaiter()) {
        return;
    }
    // The pause is closed here, so that the one frame let through follows the last frame before
    // the pause; the recording itself stays paused, and the pause begins again after that frame
    // (CaptureBarrierVideoIntake), so no paused time reaches the file.
    closeOpenPause();
    barrierVideoIntake_.acceptTerminalVideoFrame(captureClockNow(clock_));
}

void CaptureMediaIntake::withdrawTerminalVideoFrame() {
    sequence_.assertOnQueue();
    if (barrierVideoIntake_.withdraw() && paused_ && writer_) {
        writer_->beginPause();
    }
}

CaptureAppendBarrier& CaptureMediaIntake::captureAppendBarrier() {
    sequence_.assertOnQueue();
    if (!captureAppendBarrier_) {
        const std::weak_ptr<CaptureMediaIntake> weak = weak_from_this();
        captureAppendBarrier_ = CaptureAppendBarrier::create(
            [weak](std::chrono::nanoseconds delay,
                   std::function<void()> action) -> CaptureAppendBarrier::CancelTimeout {
                const auto self = weak.lock();
                if (!self) {
                    action();
                    return [] {};
                }
                const SerialQueue::Cancellation cancellation = self->queue_->asyncAfter(
                    std::max(delay, std::chrono::nanoseconds{0}), std::move(action));
                return [cancellation] { cancellation.cancel(); };
            });
    }
    return *captureAppendBarrier_;
}

} // namespace wexi
