#include "RecorderMacCore/Capture/CaptureController.hpp"

#include "Platform/Base/ExceptionDescription.hpp"
#include "Platform/Base/Log.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingDiskSpace.hpp"
#include "RecorderMacCore/Capture/ScreenRecordingFiles.hpp"
#include "RecorderMacCore/Capture/ScreenRecordingPlan.hpp"
#include "RecorderMacCore/Markup/CaptureFrameProcessor.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "RecorderMacCore/Microphone/LiveMicrophoneSink.hpp"
#include "RecorderMacCore/Writers/WriteFailure.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace wexi {

namespace {

constexpr std::chrono::milliseconds markupBarrierTimeout{250};
// Bounds only a failure: the encoder thread answers a hand-off as soon as it reaches it.
constexpr std::chrono::seconds handOffWait{10};

[[noreturn]] void fail(CaptureControllerError::Kind kind) {
    throw CaptureControllerError(kind);
}

} // namespace

std::shared_ptr<CaptureController>
CaptureController::create(CaptureControllerCollaborators collaborators) {
    if (!collaborators.artifactStore || !collaborators.screenCapture ||
        !collaborators.makeMicrophoneCapture) {
        throw std::invalid_argument("a screen capture needs a store, a screen and microphones");
    }
    return std::shared_ptr<CaptureController>(new CaptureController(std::move(collaborators)));
}

CaptureController::CaptureController(CaptureControllerCollaborators collaborators)
    : queue_(std::make_shared<SerialQueue>(serialQueueLabel(QueueLabelSuffix::capture))),
      collaborators_(std::move(collaborators)), artifactStore_(collaborators_.artifactStore),
      frameProcessor_(collaborators_.frameProcessor
                          ? collaborators_.frameProcessor
                          : CaptureFrameProcessor::forScreenCapture(systemMonotonicClock())),
      clock_(collaborators_.clock ? collaborators_.clock : systemMonotonicClock()),
      markupApplyExecutor_(queue_, frameProcessor_->metrics(), clock_),
      wallClock_(collaborators_.wallClock ? collaborators_.wallClock : systemWallClock()),
      finisher_(artifactStore_, wallClock_, LogPrefix::captureController),
      excludedOwnerProcessId_(
          collaborators_.excludedOwnerProcessId.value_or(static_cast<std::int32_t>(::getppid()))),
      microphone_(RecordingMicrophone::create(
          queue_, cutAtResume(collaborators_.makeMicrophoneCapture, pausedSampleCutoff_),
          collaborators_.deviceNotifications,
          serialQueueLabel(std::string(QueueLabelSuffix::capture) + ".devices"))) {}

CaptureController::~CaptureController() {
    // A controller that is dropped with a recording installed (never finished nor aborted)
    // still must not leave the system-wide watches behind.
    if (cursorClickMonitor_) {
        cursorClickMonitor_->stop();
    }
}

template <class Result>
Result CaptureController::hop(std::function<void(const Resumption<Result>&)> block) {
    if (queue_->isCurrent()) {
        throw std::logic_error("a capture operation was called from its own capture queue");
    }
    const Resumption<Result> resumption;
    std::future<Result> result = resumption.future();
    queue_->async([block = std::move(block), resumption] {
        try {
            block(resumption);
        } catch (...) {
            resumption.fail(std::current_exception());
        }
    });
    return result.get();
}

template <class Work>
auto CaptureController::onQueue(Work work) -> decltype(work()) {
    return queue_->sync(std::move(work));
}

// MARK: - Event sink and activation

void CaptureController::setEventSink(RecordingCaptureEventSink sink) noexcept {
    try {
        onQueue([this, &sink] {
            captureSequence_.assertOnQueue();
            eventSink_ = std::move(sink);
        });
    } catch (...) {
        logLine(LogPrefix::captureController,
                "event sink not installed: " + describeException(std::current_exception()));
    }
}

void CaptureController::activate() noexcept {
    try {
        onQueue([this] {
            captureSequence_.assertOnQueue();
            if (!stream_ || !activeSessionId_) {
                return;
            }
            if (const auto activation = captureEventGate_.activate()) {
                for (const auto& event : activation->events) {
                    eventDispatcher_.send(event, eventSink_);
                }
            }
        });
    } catch (...) {
        logLine(LogPrefix::captureController,
                "activation failed: " + describeException(std::current_exception()));
    }
}

void CaptureController::raise(const RecordingCaptureEvent& event) {
    captureSequence_.assertOnQueue();
    if (captureEventGate_.admit(event)) {
        eventDispatcher_.send(event, eventSink_);
    }
}

// MARK: - Start

RecordingStart CaptureController::start(const RecordingConfig& config,
                                        const std::string& sessionId) {
    if (onQueue([this] {
            captureSequence_.assertOnQueue();
            return stream_ != nullptr;
        })) {
        fail(CaptureControllerError::Kind::alreadyStarted);
    }
    const std::filesystem::path directory = artifactStore_->sessionDirectory(sessionId);
    try {
        return startRecording(config, sessionId, directory);
    } catch (...) {
        abort();
        throw;
    }
}

RecordingStart CaptureController::startRecording(const RecordingConfig& config,
                                                 const std::string& sessionId,
                                                 const std::filesystem::path& directory) {
    const ShareableContent content = collaborators_.screenCapture->shareableContent();
    const ExcludedOwner owner{
        excludedOwnerProcessId_,
        collaborators_.screenCapture->knowsApplicationProcess(excludedOwnerProcessId_)};
    const ScreenRecordingPlan plan = ScreenRecordingPlan::make(config, content, owner);
    queue_->async(
        [self = shared_from_this(),
         inputs = OverlayResolutionInputs{plan.content.filter.display.displayID, plan.cursorOverlay,
                                          plan.markupOverlay, excludedOwnerProcessId_}] {
            self->captureSequence_.assertOnQueue();
            self->overlayResolution_ = inputs;
        });
    if (plan.requiredFreeBytes) {
        requireFreeBytes(directory, *plan.requiredFreeBytes, collaborators_.freeBytes);
    }

    // The start times reach the manifest as they become known, so that a recording whose
    // process ends during the capture can still be finalised.
    const auto manifestUpdater =
        std::make_shared<CapturingManifestUpdater>(artifactStore_, sessionId);
    const auto sideFileStarted = [manifestUpdater](const CapturedAudioTrack& track) {
        manifestUpdater->audioStarted(track);
    };

    const auto writeFailed = writeFailureReporter();
    MP4WriterOptions writerOptions = collaborators_.writerOptions;
    writerOptions.ownerQueue = queue_.get();
    writerOptions.clock = clock_;
    const ScreenRecordingFiles files =
        ScreenRecordingFiles::open(plan, config, directory,
                                   {.writerOptions = std::move(writerOptions),
                                    .sideFileStarted = sideFileStarted,
                                    .writeFailed = writeFailed,
                                    .premixAudio = collaborators_.premixAudio});
    const std::shared_ptr<ScreenCaptureStream> stream =
        collaborators_.screenCapture->makeStream(plan.content.filter, plan.stream, streamOutput());
    std::shared_ptr<MicrophoneCapturing> microphoneCapture;
    if (config.includeMicrophone) {
        microphoneCapture = microphone_->makeCapture(
            files.microphoneAudio ? std::shared_ptr<MicrophoneSampleSink>(files.microphoneAudio)
                                  : std::make_shared<LiveMicrophoneSink>(files.writer),
            config.microphoneDeviceId);
    }

    SessionManifest manifest = artifactStore_->load(sessionId);
    manifest.phase = SessionManifest::Phase::capturing;
    manifest.updatedAt = wallClock_();
    files.describeCapturing(manifest);
    artifactStore_->save(manifest);

    setState(InstalledState{
        .stream = stream,
        .writer = files.writer,
        .systemAudioWriter = files.systemAudio,
        .microphoneAudioWriter = files.microphoneAudio,
        .premix = files.premix,
        .microphoneCapture = microphoneCapture,
        .directory = directory,
        .rawVideoURL = files.rawVideoURL,
        .sessionId = sessionId,
        .microphoneDeviceId = config.microphoneDeviceId,
        .manifestUpdater = manifestUpdater,
        .writeFailed = writeFailed,
        .markupEmbedding = plan.content.markupOverlayIncluded
                               ? MarkupFrameEmbedding::capturedOverlay
                               : MarkupFrameEmbedding::nativeComposition,
        .frameWidth = plan.stream.width,
        .frameHeight = plan.stream.height,
    });

    stream->startCapture();
    if (microphoneCapture) {
        microphoneCapture->start();
    }
    startMonitoringMicrophoneDevices();
    if (config.clickEffectsEnabled && config.cursorOverlay) {
        startCursorClickMonitoring(sessionId);
    }
    // The host holds the session from the answer on, and may end the process at any moment.
    if (collaborators_.firstFrameWait.count() > 0 &&
        !manifestUpdater->waitUntilRecoverable(*files.writer, collaborators_.firstFrameWait)) {
        logLine(LogPrefix::captureController,
                "no frame reached the file before the start was answered");
    }
    return RecordingStart{.startedAt = wallClock_(),
                          .markupOverlayIncluded = plan.content.markupOverlayIncluded};
}

ScreenCaptureStreamOutput CaptureController::streamOutput() {
    // The stream's threads only post to the capture queue: the controller is reached there, and
    // is never kept alive or released by a stream thread.
    const std::weak_ptr<CaptureController> weak = weak_from_this();
    const std::shared_ptr<SerialQueue> queue = queue_;
    ScreenCaptureStreamOutput output;
    output.screen = [weak, queue](ScreenFrameSample sample) {
        queue->async([weak, sample = std::move(sample)] {
            if (const auto self = weak.lock()) {
                self->handleScreenSample(sample);
            }
        });
    };
    output.audio = [weak, queue](AudioSampleBuffer buffer) {
        queue->async([weak, buffer = std::move(buffer)] {
            if (const auto self = weak.lock()) {
                self->handleSystemAudio(buffer);
            }
        });
    };
    output.stopped = [weak, queue](const ScreenCaptureStream& stream, std::exception_ptr) {
        queue->async([weak, stream = &stream] {
            if (const auto self = weak.lock()) {
                self->handleStreamStop(stream);
            }
        });
    };
    return output;
}

void CaptureController::setState(InstalledState state) {
    onQueue([this, &state] {
        captureSequence_.assertOnQueue();
        stream_ = std::move(state.stream);
        writer_ = std::move(state.writer);
        systemAudioWriter_ = std::move(state.systemAudioWriter);
        premix_ = state.premix;
        microphone_->install(RecordingMicrophone::Installation{
            .capture = std::move(state.microphoneCapture),
            .sideFile = std::move(state.microphoneAudioWriter),
            .sessionDirectory = std::move(state.directory),
            .deviceId = std::move(state.microphoneDeviceId),
            .manifestUpdater = state.manifestUpdater,
            .sideFileFailed = std::move(state.writeFailed),
            .tapSideFile = ScreenRecordingFiles::premixTap(state.premix)});
        rawVideoURL_ = std::move(state.rawVideoURL);
        activeSessionId_ = std::move(state.sessionId);
        manifestUpdater_ = std::move(state.manifestUpdater);
        videoStartTime_.reset();
        frameProcessor_->reset();
        frameProcessor_->setEmbedding(state.markupEmbedding);
        frameProcessor_->resetMetrics();
        // Before the first frame, so that markup the host sends at once finds memory ready.
        frameProcessor_->warmUp(state.frameWidth, state.frameHeight, queue_);
        captureAppendBarrier().reset();
        captureBarrierVideoIntake_.reset();
        pausedSampleCutoff_->reset();
        didStartSession_ = false;
        diskFullReported_ = false;
        paused_ = false;
        acceptsScreenSamples_ = true;
        sourceState_ = CaptureSourceState::available;
        captureEventGate_.reset();
    });
}

// MARK: - Sample intake

void CaptureController::handleScreenSample(const ScreenFrameSample& sample) {
    captureSequence_.assertOnQueue();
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
        switch (captureBarrierVideoIntake_.takePausedFrame(frame.presentationTime)) {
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
    const std::weak_ptr<CaptureController> weak = weak_from_this();
    frameProcessor_->append(
        frame,
        [weak](const VideoFrame& processed, std::optional<std::int64_t> visibleRevision) {
            const auto self = weak.lock();
            return self ? self->appendFrame(processed, visibleRevision)
                        : MP4WriterAppendOutcome::failure();
        },
        [weak] {
            if (const auto self = weak.lock()) {
                self->raise(RecordingCaptureEvent::markupDegraded());
            }
        },
        queue_);
}

MP4WriterAppendOutcome CaptureController::appendFrame(const VideoFrame& frame,
                                                      std::optional<std::int64_t> visibleRevision) {
    captureSequence_.assertOnQueue();
    const MP4WriterAppendOutcome outcome =
        writer_ ? writer_->appendVideo(frame) : MP4WriterAppendOutcome::failure();
    captureAppendBarrier().record(outcome, visibleRevision);
    captureBarrierVideoIntake_.finishAppend(outcome);
    return outcome;
}

void CaptureController::handleSystemAudio(const AudioSampleBuffer& buffer) {
    captureSequence_.assertOnQueue();
    if (!paused_ && systemAudioWriter_ && pausedSampleCutoff_->admits(buffer.presentationTime)) {
        systemAudioWriter_->append(buffer, false);
    }
}

void CaptureController::handleStreamStop(const ScreenCaptureStream* stream) {
    captureSequence_.assertOnQueue();
    if (stream_ && stream_.get() == stream && captureEventGate_.acceptsSourceEnd()) {
        emitSourceEnded();
    }
}

void CaptureController::emitSourceEnded() {
    captureSequence_.assertOnQueue();
    if (sourceState_ == CaptureSourceState::ended) {
        return;
    }
    sourceState_ = CaptureSourceState::ended;
    captureBarrierVideoIntake_.reset();
    captureAppendBarrier().cancel();
    // No more pictures come: what the source gave reaches the file system before the host hears
    // of its end, so that a host that ends the process then loses none of it. The queue waits
    // for it, so that the event keeps its place among the others; the encoder thread never
    // waits for this queue.
    if (handOffHeldMediaOnQueue().wait_for(handOffWait) != std::future_status::ready) {
        logLine(LogPrefix::captureController,
                "the recording was not handed off at the end of its source");
    }
    raise(RecordingCaptureEvent::sourceEnded());
}

std::function<void(const std::exception_ptr&)> CaptureController::writeFailureReporter() {
    // Any other failure of a file is reported when the recording is finished; a full disk ends
    // the recording now, or every second from here on would be lost unseen.
    return lackOfSpaceReporter(queue_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->reportDiskFull();
        }
    });
}

void CaptureController::reportDiskFull() {
    captureSequence_.assertOnQueue();
    if (!activeSessionId_ || std::exchange(diskFullReported_, true)) {
        return;
    }
    logLine(LogPrefix::captureController, "the disk is full: the recording cannot go on");
    raise(RecordingCaptureEvent::diskFull());
}

std::future<void> CaptureController::handOffHeldMediaOnQueue() {
    captureSequence_.assertOnQueue();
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

CaptureAppendBarrier& CaptureController::captureAppendBarrier() {
    captureSequence_.assertOnQueue();
    if (!captureAppendBarrier_) {
        const std::weak_ptr<CaptureController> weak = weak_from_this();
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

// MARK: - Pause and resume

void CaptureController::pause() {
    hop<void>([self = shared_from_this()](const Resumption<void>& resumption) {
        self->captureSequence_.assertOnQueue();
        if (!self->stream_ || !self->writer_) {
            fail(CaptureControllerError::Kind::notStarted);
        }
        self->paused_ = true;
        self->microphone_->setSessionPaused(true);
        // While a barrier's terminal frame is awaited the pause is already in effect and begins
        // again after that frame; beginning it now would place the frame after frames that
        // follow the pause.
        if (!self->captureBarrierVideoIntake_.acceptsTerminalVideoFrame()) {
            self->writer_->beginPause();
        }
        // A frame accepted just before the pause is written (or dropped) before pause returns.
        if (self->frameProcessor_->compositionInFlight()) {
            self->frameProcessor_->addDrainWaiter([resumption] { resumption.resume(); });
        } else {
            resumption.resume();
        }
    });
    // What was recorded before the pause reaches the file system before the pause is answered:
    // a process that ends during the pause loses none of it.
    if (onQueue([this] { return handOffHeldMediaOnQueue(); }).wait_for(handOffWait) !=
        std::future_status::ready) {
        logLine(LogPrefix::captureController, "the recording was not handed off at the pause");
    }
}

void CaptureController::resume() {
    hop<void>([self = shared_from_this()](const Resumption<void>& resumption) {
        self->captureSequence_.assertOnQueue();
        if (!self->stream_ || !self->writer_) {
            fail(CaptureControllerError::Kind::notStarted);
        }
        // Runs on the capture queue, now or once the frame processor hands back the
        // composition in flight.
        auto finishResume = [self, resumption] {
            self->captureSequence_.assertOnQueue();
            if (self->writer_) {
                self->closeOpenPause();
            }
            // Read after the pause was measured, so that every sample let in lies after the
            // last one written before the pause once the pause is cut.
            self->pausedSampleCutoff_->resumed(
                MediaTime::nanoseconds(static_cast<std::int64_t>(self->clock_())));
            self->paused_ = false;
            self->captureBarrierVideoIntake_.reset();
            self->microphone_->setSessionPaused(false);
            resumption.resume();
        };
        if (self->frameProcessor_->compositionInFlight()) {
            self->frameProcessor_->addDrainWaiter(std::move(finishResume));
        } else {
            finishResume();
        }
    });
}

void CaptureController::closeOpenPause() {
    captureSequence_.assertOnQueue();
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

void CaptureController::drainFrameProcessor() {
    hop<void>([self = shared_from_this()](const Resumption<void>& resumption) {
        self->captureSequence_.assertOnQueue();
        if (self->frameProcessor_->compositionInFlight()) {
            self->frameProcessor_->addDrainWaiter([resumption] { resumption.resume(); });
        } else {
            resumption.resume();
        }
    });
}

// MARK: - Finish and abort

CaptureController::Teardown CaptureController::teardown() {
    return onQueue([this] { return teardownOnQueue(); });
}

CaptureController::Teardown CaptureController::teardownOnQueue() {
    captureSequence_.assertOnQueue();
    captureEventGate_.beginTeardown();
    eventDispatcher_.invalidatePendingEvents();
    acceptsScreenSamples_ = false;
    paused_ = true;
    captureBarrierVideoIntake_.reset();
    captureAppendBarrier().cancel();
    Teardown result;
    result.cursorClickMonitor = std::exchange(cursorClickMonitor_, nullptr);
    result.stream = stream_;
    result.microphoneCapture = microphone_->capture();
    result.sourceEnded = sourceState_ == CaptureSourceState::ended;
    result.endedAt = MediaTime::nanoseconds(static_cast<std::int64_t>(clock_()));
    return result;
}

CaptureController::CaptureState CaptureController::takeState() {
    return onQueue([this] { return takeStateOnQueue(); });
}

CaptureController::CaptureState CaptureController::takeStateOnQueue() {
    captureSequence_.assertOnQueue();
    CaptureState state;
    state.writer = std::move(writer_);
    state.systemAudioWriter = std::move(systemAudioWriter_);
    // The device watch ends here too, so finish and abort leave no observer behind.
    state.microphoneAudioWriter = microphone_->takeRecording().sideFile;
    state.premix = std::move(premix_);
    state.rawVideoURL = std::move(rawVideoURL_);
    state.videoStartTime = videoStartTime_;
    state.sessionId = activeSessionId_;
    state.manifestUpdater = std::move(manifestUpdater_);
    if (activeSessionId_) {
        state.metricsExport = frameProcessor_->metricsExport();
    }
    stream_.reset();
    writer_.reset();
    systemAudioWriter_.reset();
    rawVideoURL_.reset();
    videoStartTime_.reset();
    activeSessionId_.reset();
    didStartSession_ = false;
    diskFullReported_ = false;
    paused_ = false;
    acceptsScreenSamples_ = false;
    captureBarrierVideoIntake_.reset();
    pausedSampleCutoff_->reset();
    captureAppendBarrier().cancel();
    frameProcessor_->reset();
    captureEventGate_.reset();
    sourceState_ = CaptureSourceState::available;
    return state;
}

std::string CaptureController::finishCapture() {
    Teardown stopped = teardown();
    // The monitor that teardown took is stopped whatever follows, so that no system-wide watch
    // outlives the recording.
    stopCursorClickMonitor(stopped.cursorClickMonitor);
    if (!stopped.stream) {
        fail(CaptureControllerError::Kind::notStarted);
    }
    if (stopped.microphoneCapture) {
        stopped.microphoneCapture->stop();
        stopped.microphoneCapture.reset();
    }
    std::exception_ptr stopError;
    try {
        stopped.stream->stopCapture();
    } catch (...) {
        // A source that ended by itself may refuse to be stopped; that changes nothing.
        if (!stopped.sourceEnded) {
            stopError = std::current_exception();
        }
    }
    stopped.stream.reset();
    // Also a fence: every buffer the microphone queued before it stopped has been written.
    drainFrameProcessor();

    CaptureState state = takeState();
    if (state.metricsExport) {
        state.metricsExport();
    }
    // The start times saved while recording come before the manifest written below.
    if (state.manifestUpdater) {
        state.manifestUpdater->finish();
    }
    if (!state.writer || !state.rawVideoURL || !state.videoStartTime || !state.sessionId) {
        RecordingFinisher::discard(
            state.writer, {state.systemAudioWriter, state.microphoneAudioWriter}, state.premix);
        if (stopError) {
            std::rethrow_exception(stopError);
        }
        fail(CaptureControllerError::Kind::missingVideo);
    }
    return finisher_.finish(StoppedRecording{
        .sessionId = *state.sessionId,
        .writer = state.writer,
        .rawVideoURL = *state.rawVideoURL,
        .videoStartTime = *state.videoStartTime,
        .sideFiles = {state.systemAudioWriter, state.microphoneAudioWriter},
        .premix = state.premix,
        // A source that ended before the stop (a display gone, a region its display no longer
        // holds) leaves its last picture standing until then.
        .endedAt = stopped.endedAt,
        // A stream that failed to stop still leaves a recording behind: it is closed like any
        // other and recorded as a recoverable failure, so that recovery offers it instead of a
        // session left open and unlisted.
        .stopError = stopError,
    });
}

void CaptureController::abort() noexcept {
    try {
        Teardown stopped = teardown();
        stopCursorClickMonitor(stopped.cursorClickMonitor);
        if (stopped.microphoneCapture) {
            stopped.microphoneCapture->stop();
            stopped.microphoneCapture.reset();
        }
        if (stopped.stream) {
            try {
                stopped.stream->stopCapture();
            } catch (...) {
                // Everything is discarded anyway.
            }
            stopped.stream.reset();
        }
        drainFrameProcessor();
        CaptureState state = takeState();
        if (state.metricsExport) {
            state.metricsExport();
        }
        // No save runs into a folder that the service removes after the abort.
        if (state.manifestUpdater) {
            state.manifestUpdater->finish();
        }
        RecordingFinisher::discard(
            state.writer, {state.systemAudioWriter, state.microphoneAudioWriter}, state.premix);
    } catch (...) {
        logLine(LogPrefix::captureController,
                "abort failed: " + describeException(std::current_exception()));
    }
}

// MARK: - Overlays

void CaptureController::updateCaptureOverlays(
    const std::optional<CaptureOverlayConfig>& cameraBubble) noexcept {
    try {
        const auto current = onQueue([this] {
            captureSequence_.assertOnQueue();
            return std::make_pair(stream_, overlayResolution_);
        });
        const auto& stream = current.first;
        const auto& inputs = current.second;
        if (!stream || !inputs) {
            return;
        }
        const ShareableContent content = collaborators_.screenCapture->shareableContent();
        const ShareableDisplay* display = findDisplay(content, inputs->displayID);
        if (!display) {
            return;
        }
        const ExcludedOwner owner{
            inputs->excludedOwnerProcessId,
            collaborators_.screenCapture->knowsApplicationProcess(inputs->excludedOwnerProcessId)};
        const DisplayContentFilterResolution resolution = resolveDisplayContentFilter(
            *display, content, cameraBubble, inputs->cursorOverlay, inputs->markupOverlay, owner);
        stream->updateContentFilter(resolution.filter);
    } catch (...) {
        logLine(LogPrefix::captureController,
                "overlay filter update failed: " + describeException(std::current_exception()));
    }
}

// MARK: - Cursor clicks

void CaptureController::runOnMainThread(const std::function<void()>& work) {
    if (collaborators_.runOnMainThread) {
        collaborators_.runOnMainThread(work);
    } else {
        work();
    }
}

void CaptureController::startCursorClickMonitoring(const std::string& sessionId) {
    if (!collaborators_.makeCursorClickEventMonitor) {
        return;
    }
    const std::weak_ptr<CaptureController> weak = weak_from_this();
    const std::shared_ptr<SerialQueue> queue = queue_;
    std::shared_ptr<CursorClickMonitor> monitor;
    runOnMainThread([&] {
        monitor = std::make_shared<CursorClickMonitor>(
            [weak, queue] {
                queue->async([weak] {
                    if (const auto self = weak.lock()) {
                        self->raise(RecordingCaptureEvent::cursorClicked());
                    }
                });
            },
            collaborators_.makeCursorClickEventMonitor());
        if (!monitor->start()) {
            monitor.reset();
        }
    });
    if (!monitor) {
        return;
    }
    const bool stored = onQueue([this, &monitor, &sessionId] {
        captureSequence_.assertOnQueue();
        if (activeSessionId_ != sessionId) {
            return false;
        }
        cursorClickMonitor_ = monitor;
        return true;
    });
    if (!stored) {
        stopCursorClickMonitor(monitor);
    }
}

void CaptureController::stopCursorClickMonitor(const std::shared_ptr<CursorClickMonitor>& monitor) {
    if (monitor) {
        runOnMainThread([&monitor] { monitor->stop(); });
    }
}

// MARK: - Markup

std::int64_t CaptureController::applyMarkup(const MarkupBatch& batch) {
    if (queue_->isCurrent()) {
        throw std::logic_error("a capture operation was called from its own capture queue");
    }
    const Resumption<std::int64_t> resumption;
    std::future<std::int64_t> result = resumption.future();
    const std::weak_ptr<CaptureController> weak = weak_from_this();
    // The batch is read before the result is set, and the caller waits for the result.
    markupApplyExecutor_.enqueue<std::int64_t>(
        [weak, &batch]() -> std::int64_t {
            const auto self = weak.lock();
            if (!self)
                throw MarkupSceneError(MarkupSceneError::Kind::unavailable);
            self->captureSequence_.assertOnQueue();
            if (!self->activeSessionId_) {
                throw MarkupSceneError(MarkupSceneError::Kind::unavailable);
            }
            return self->frameProcessor_->apply(batch);
        },
        [resumption](CaptureMarkupApplyExecutor::Outcome<std::int64_t> outcome) {
            if (outcome.error) {
                resumption.fail(outcome.error);
            } else {
                resumption.resume(*outcome.value);
            }
        });
    return result.get();
}

std::uint64_t CaptureController::captureMarkupBarrier() {
    return hop<std::uint64_t>(
        [self = shared_from_this()](const Resumption<std::uint64_t>& resumption) {
            self->captureSequence_.assertOnQueue();
            if (!self->activeSessionId_ || !self->acceptsScreenSamples_ || !self->writer_) {
                throw MarkupSceneError(MarkupSceneError::Kind::unavailable);
            }
            const std::weak_ptr<CaptureController> weak = self;
            const bool waiting = self->captureAppendBarrier().waitForLaterAppend(
                markupBarrierTimeout, self->frameProcessor_->barrierRevision(),
                [weak, resumption](CaptureAppendBarrier::Result result) {
                    if (const auto* sequence = std::get_if<std::uint64_t>(&result)) {
                        resumption.resume(*sequence);
                        return;
                    }
                    // A wait refused at once (unavailable) never let a frame through; it must
                    // not take the pending one's.
                    const auto controller = weak.lock();
                    if (controller && std::get<CaptureAppendBarrierError>(result) !=
                                          CaptureAppendBarrierError::unavailable) {
                        controller->withdrawTerminalVideoFrame();
                    }
                    resumption.fail(std::make_exception_ptr(
                        MarkupSceneError(MarkupSceneError::Kind::unavailable)));
                });
            if (waiting && self->paused_) {
                // A frame composed before the pause goes out first, with the pause still open;
                // the frame let through then waits for the latest markup to be drawn, so that
                // it shows what the barrier waits for.
                self->frameProcessor_->addSceneReadyWaiter([weak] {
                    if (const auto controller = weak.lock()) {
                        controller->letTerminalVideoFrameThrough();
                    }
                });
            }
        });
}

void CaptureController::letTerminalVideoFrameThrough() {
    captureSequence_.assertOnQueue();
    if (!paused_ || !writer_ || !captureAppendBarrier().hasPendingWaiter()) {
        return;
    }
    // The pause is closed here, so that the one frame let through follows the last frame before
    // the pause; the recording itself stays paused, and the pause begins again after that frame
    // (CaptureBarrierVideoIntake), so no paused time reaches the file.
    closeOpenPause();
    captureBarrierVideoIntake_.acceptTerminalVideoFrame(
        MediaTime::nanoseconds(static_cast<std::int64_t>(clock_())));
}

void CaptureController::withdrawTerminalVideoFrame() {
    captureSequence_.assertOnQueue();
    if (captureBarrierVideoIntake_.withdraw() && paused_ && writer_) {
        writer_->beginPause();
    }
}

// MARK: - Microphone

void CaptureController::setMicrophoneEnabled(bool enabled) {
    // An MP4 with an audio track of its own takes the microphone there.
    if (!microphone_->setEnabled(enabled, [this] {
            // Asked on the capture queue, which the microphone shares.
            captureSequence_.assertOnQueue();
            return RecordingMicrophone::Recording{
                .writer = writer_, .paused = paused_, .audioTrackTakesMicrophone = true};
        })) {
        fail(CaptureControllerError::Kind::notStarted);
    }
}

void CaptureController::selectMicrophone(const std::string& deviceId) {
    if (!microphone_->selectDevice(deviceId)) {
        fail(CaptureControllerError::Kind::notStarted);
    }
}

void CaptureController::startMonitoringMicrophoneDevices() {
    // Reported even without a microphone: the host lists the microphones again.
    microphone_->startMonitoringDevices([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->raise(RecordingCaptureEvent::devicesChanged(RecorderSourceType::microphone));
        }
    });
}

} // namespace wexi
