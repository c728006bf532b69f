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

#include <chrono>
#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace wexi {

namespace {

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
      clickWatch_(collaborators_.makeCursorClickEventMonitor, collaborators_.runOnMainThread),
      excludedOwnerProcessId_(
          collaborators_.excludedOwnerProcessId.value_or(static_cast<std::int32_t>(::getppid()))),
      microphone_(RecordingMicrophone::create(
          queue_, cutAtResume(collaborators_.makeMicrophoneCapture, pausedSampleCutoff_),
          collaborators_.deviceNotifications,
          serialQueueLabel(std::string(QueueLabelSuffix::capture) + ".devices"))),
      intake_(CaptureMediaIntake::create({.queue = queue_,
                                          .frameProcessor = frameProcessor_,
                                          .clock = clock_,
                                          .pausedSampleCutoff = pausedSampleCutoff_,
                                          .microphone = microphone_})) {}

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
    const ScreenRecordingPlan plan = ScreenRecordingPlan::make(
        config, collaborators_.screenCapture->shareableContent(), excludedOwner());
    // Kept for the filter's updates as the camera bubble moves.
    queue_->async([self = shared_from_this(), plan] {
        self->captureSequence_.assertOnQueue();
        self->plan_ = plan;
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
    const std::weak_ptr<CaptureMediaIntake> intake = intake_;
    const std::shared_ptr<SerialQueue> queue = queue_;
    ScreenCaptureStreamOutput output;
    output.screen = [intake, queue](ScreenFrameSample sample) {
        queue->async([intake, sample = std::move(sample)] {
            if (const auto self = intake.lock()) {
                self->takeScreenSample(sample);
            }
        });
    };
    output.audio = [intake, queue](AudioSampleBuffer buffer) {
        queue->async([intake, buffer = std::move(buffer)] {
            if (const auto self = intake.lock()) {
                self->takeSystemAudio(buffer);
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
        frameProcessor_->reset();
        frameProcessor_->setEmbedding(state.markupEmbedding);
        frameProcessor_->resetMetrics();
        // Before the first frame, so that markup the host sends at once finds memory ready.
        frameProcessor_->warmUp(state.frameWidth, state.frameHeight, queue_);
        intake_->install(CaptureMediaIntake::Installation{
            .writer = std::move(state.writer),
            .systemAudioWriter = std::move(state.systemAudioWriter),
            .premix = std::move(state.premix),
            .manifestUpdater = std::move(state.manifestUpdater),
            .markupDegraded = [weak = weak_from_this()] {
                if (const auto self = weak.lock()) {
                    self->raise(RecordingCaptureEvent::markupDegraded());
                }
            }});
        diskFullReported_ = false;
        sourceState_ = CaptureSourceState::available;
        captureEventGate_.reset();
    });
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
    intake_->sourceEnded();
    // No more pictures come: what the source gave reaches the file system before the host hears
    // of its end, so that a host that ends the process then loses none of it. The queue waits
    // for it, so that the event keeps its place among the others; the encoder thread never
    // waits for this queue.
    if (intake_->handOffHeldMedia().wait_for(handOffWait) != std::future_status::ready) {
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

// MARK: - Pause and resume

void CaptureController::pause() {
    hop<void>([self = shared_from_this()](const Resumption<void>& resumption) {
        self->captureSequence_.assertOnQueue();
        if (!self->stream_ || !self->intake_->isRecording()) {
            fail(CaptureControllerError::Kind::notStarted);
        }
        self->intake_->pause([resumption] { resumption.resume(); });
    });
    // What was recorded before the pause reaches the file system before the pause is answered:
    // a process that ends during the pause loses none of it.
    if (onQueue([this] { return intake_->handOffHeldMedia(); }).wait_for(handOffWait) !=
        std::future_status::ready) {
        logLine(LogPrefix::captureController, "the recording was not handed off at the pause");
    }
}

void CaptureController::resume() {
    hop<void>([self = shared_from_this()](const Resumption<void>& resumption) {
        self->captureSequence_.assertOnQueue();
        if (!self->stream_ || !self->intake_->isRecording()) {
            fail(CaptureControllerError::Kind::notStarted);
        }
        self->intake_->resume([resumption] { resumption.resume(); });
    });
}

void CaptureController::drainFrameProcessor() {
    hop<void>([self = shared_from_this()](const Resumption<void>& resumption) {
        self->intake_->drain([resumption] { resumption.resume(); });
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
    intake_->close();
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
    state.media = intake_->take();
    // The device watch ends here too, so finish and abort leave no observer behind.
    state.microphoneAudioWriter = microphone_->takeRecording().sideFile;
    state.rawVideoURL = std::move(rawVideoURL_);
    state.sessionId = activeSessionId_;
    if (activeSessionId_) {
        state.metricsExport = frameProcessor_->metricsExport();
    }
    stream_.reset();
    rawVideoURL_.reset();
    activeSessionId_.reset();
    diskFullReported_ = false;
    frameProcessor_->reset();
    captureEventGate_.reset();
    sourceState_ = CaptureSourceState::available;
    return state;
}

CaptureController::CaptureState CaptureController::stopAndTakeState(Teardown& stopped) {
    if (stopped.microphoneCapture) {
        stopped.microphoneCapture->stop();
        stopped.microphoneCapture.reset();
    }
    std::exception_ptr stopError;
    if (stopped.stream) {
        try {
            stopped.stream->stopCapture();
        } catch (...) {
            stopError = std::current_exception();
        }
        stopped.stream.reset();
    }
    // Also a fence: every buffer the microphone queued before it stopped has been written.
    drainFrameProcessor();
    CaptureState state = takeState();
    state.stopError = stopError;
    if (state.metricsExport) {
        state.metricsExport();
    }
    // The start times saved while recording come before the manifest that a finish writes, and
    // no save runs into a folder that the service removes after an abort.
    if (state.media.manifestUpdater) {
        state.media.manifestUpdater->finish();
    }
    return state;
}

std::string CaptureController::finishCapture() {
    Teardown stopped = teardown();
    // The monitor that teardown took is stopped whatever follows, so that no system-wide watch
    // outlives the recording.
    clickWatch_.stop(stopped.cursorClickMonitor);
    if (!stopped.stream) {
        fail(CaptureControllerError::Kind::notStarted);
    }
    const CaptureState state = stopAndTakeState(stopped);
    // A source that ended by itself may refuse to be stopped; that changes nothing.
    const std::exception_ptr stopError = stopped.sourceEnded ? nullptr : state.stopError;
    if (!state.media.writer || !state.rawVideoURL || !state.media.videoStartTime ||
        !state.sessionId) {
        RecordingFinisher::discard(state.media.writer,
                                   {state.media.systemAudioWriter, state.microphoneAudioWriter},
                                   state.media.premix);
        if (stopError) {
            std::rethrow_exception(stopError);
        }
        fail(CaptureControllerError::Kind::missingVideo);
    }
    return finisher_.finish(StoppedRecording{
        .sessionId = *state.sessionId,
        .writer = state.media.writer,
        .rawVideoURL = *state.rawVideoURL,
        .videoStartTime = *state.media.videoStartTime,
        .sideFiles = {state.media.systemAudioWriter, state.microphoneAudioWriter},
        .premix = state.media.premix,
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
        clickWatch_.stop(stopped.cursorClickMonitor);
        // A stream that fails to stop changes nothing: everything is discarded anyway.
        const CaptureState state = stopAndTakeState(stopped);
        RecordingFinisher::discard(state.media.writer,
                                   {state.media.systemAudioWriter, state.microphoneAudioWriter},
                                   state.media.premix);
    } catch (...) {
        logLine(LogPrefix::captureController,
                "abort failed: " + describeException(std::current_exception()));
    }
}

// MARK: - Overlays

void CaptureController::updateCaptureOverlays(
    const std::optional<CaptureOverlayConfig>& cameraBubble) noexcept {
    try {
        const auto [stream, plan] = onQueue([this] {
            captureSequence_.assertOnQueue();
            return std::make_pair(stream_, plan_);
        });
        if (!stream || !plan) {
            return;
        }
        const ShareableContent content = collaborators_.screenCapture->shareableContent();
        if (const auto filter = plan->contentFilter(content, cameraBubble, excludedOwner())) {
            stream->updateContentFilter(*filter);
        }
    } catch (...) {
        logLine(LogPrefix::captureController,
                "overlay filter update failed: " + describeException(std::current_exception()));
    }
}

ExcludedOwner CaptureController::excludedOwner() const {
    return ExcludedOwner{
        excludedOwnerProcessId_,
        collaborators_.screenCapture->knowsApplicationProcess(excludedOwnerProcessId_)};
}

// MARK: - Cursor clicks

void CaptureController::startCursorClickMonitoring(const std::string& sessionId) {
    const std::weak_ptr<CaptureController> weak = weak_from_this();
    const std::shared_ptr<CursorClickMonitor> monitor = clickWatch_.start([weak, queue = queue_] {
        queue->async([weak] {
            if (const auto self = weak.lock()) {
                self->raise(RecordingCaptureEvent::cursorClicked());
            }
        });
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
        clickWatch_.stop(monitor);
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
            if (!self->activeSessionId_) {
                throw MarkupSceneError(MarkupSceneError::Kind::unavailable);
            }
            self->intake_->awaitMarkupBarrier([resumption](std::optional<std::uint64_t> sequence) {
                if (sequence) {
                    resumption.resume(*sequence);
                } else {
                    resumption.fail(std::make_exception_ptr(
                        MarkupSceneError(MarkupSceneError::Kind::unavailable)));
                }
            });
        });
}

// MARK: - Microphone

void CaptureController::setMicrophoneEnabled(bool enabled) {
    // The recording is read on the capture queue, which the microphone shares; an MP4 with an
    // audio track of its own takes the microphone there.
    if (!microphone_->setEnabled(enabled, [this] { return intake_->microphoneRecording(); })) {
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
