#include "RecorderMacCore/Camera/CameraCaptureController.hpp"

#include "Platform/Base/ExceptionDescription.hpp"
#include "Platform/Base/Log.hpp"
#include "Platform/Media/NV12Transfer.hpp"
#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Camera/CameraCaptureControllerError.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingDiskSpace.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingWriterOptions.hpp"
#include "RecorderMacCore/Microphone/LiveMicrophoneSink.hpp"
#include "RecorderMacCore/Writers/CaptureOutputProfile.hpp"
#include "RecorderMacCore/Writers/WriteFailure.hpp"

#include <future>
#include <stdexcept>
#include <utility>

namespace wexi {

namespace {

constexpr std::string_view rawVideoFileName = "raw-video.mp4";
constexpr double recordingFramesPerSecond = 30;
// Cut pictures out at once: one being written, one the writer keeps, one or two waiting.
constexpr std::size_t outputPoolSize = 4;
// Bounds only a failure: the encoder thread answers a hand-off as soon as it reaches it.
constexpr std::chrono::seconds handOffWait{10};

[[noreturn]] void fail(CameraCaptureControllerError::Kind kind) {
    throw CameraCaptureControllerError(kind);
}

std::string fileName(const std::filesystem::path& location) {
    return location.filename().string();
}

} // namespace

// A started recording as start hands it to the record queue in one step.
struct CameraCaptureController::Installation {
    std::shared_ptr<MP4Writer> writer;
    std::shared_ptr<MicrophoneCapturing> microphoneCapture;
    std::optional<std::string> microphoneDeviceId;
    std::filesystem::path sessionDirectory;
    std::filesystem::path rawVideoURL;
    std::string sessionId;
    CameraRecordingFormat format;
    std::shared_ptr<CapturingManifestUpdater> manifestUpdater;
};

std::shared_ptr<CameraCaptureController>
CameraCaptureController::create(CameraCaptureControllerCollaborators collaborators) {
    if (!collaborators.artifactStore || !collaborators.hub ||
        !collaborators.makeMicrophoneCapture) {
        throw std::invalid_argument("a camera recorder needs a store, a hub and microphones");
    }
    if (collaborators.frameQueueCapacity == 0) {
        throw std::invalid_argument("a camera recorder must take at least one frame at a time");
    }
    return std::shared_ptr<CameraCaptureController>(
        new CameraCaptureController(std::move(collaborators)));
}

CameraCaptureController::CameraCaptureController(CameraCaptureControllerCollaborators collaborators)
    : collaborators_(std::move(collaborators)),
      wallClock_(collaborators_.wallClock ? collaborators_.wallClock : systemWallClock()),
      finisher_(collaborators_.artifactStore, wallClock_, LogPrefix::recorder),
      queue_(std::make_shared<SerialQueue>(serialQueueLabel(QueueLabelSuffix::cameraRecord))),
      microphone_(RecordingMicrophone::create(
          queue_, collaborators_.makeMicrophoneCapture, collaborators_.deviceNotifications,
          serialQueueLabel(std::string(QueueLabelSuffix::cameraRecord) + ".devices"))),
      framesWaiting_(std::make_shared<std::atomic<std::size_t>>(0)),
      droppedFrames_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

CameraCaptureController::~CameraCaptureController() = default;

template <class Work>
auto CameraCaptureController::onQueue(Work work) -> decltype(work()) {
    return queue_->sync(std::move(work));
}

void CameraCaptureController::setEventSink(RecordingCaptureEventSink sink) noexcept {
    try {
        onQueue([this, &sink] {
            recordSequence_.assertOnQueue();
            eventSink_ = std::move(sink);
        });
    } catch (...) {
        logLine(LogPrefix::recorder,
                "camera event sink not installed: " + describeException(std::current_exception()));
    }
}

std::function<void(const std::exception_ptr&)> CameraCaptureController::writeFailureReporter() {
    // Any other failure is reported at the finish; a full disk ends the recording now.
    return lackOfSpaceReporter(queue_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->reportDiskFull();
        }
    });
}

void CameraCaptureController::reportDiskFull() {
    recordSequence_.assertOnQueue();
    if (!accepting_ || !eventSink_ || std::exchange(diskFullReported_, true)) {
        return;
    }
    logLine(LogPrefix::recorder, "the disk is full: the camera recording cannot go on");
    eventDispatcher_.send(RecordingCaptureEvent::diskFull(), eventSink_);
}

// MARK: - Start

RecordingStart CameraCaptureController::start(const RecordingConfig& config,
                                              const std::string& sessionId) {
    if (config.target.kind() != CaptureTarget::Kind::camera) {
        fail(CameraCaptureControllerError::Kind::invalidTarget);
    }
    if (onQueue([this] { return std::exchange(started_, true); })) {
        throw CaptureControllerError(CaptureControllerError::Kind::alreadyStarted);
    }
    return startRecording(config, sessionId);
}

RecordingStart CameraCaptureController::startRecording(const RecordingConfig& config,
                                                       const std::string& sessionId) {
    const std::filesystem::path directory =
        collaborators_.artifactStore->sessionDirectory(sessionId);
    const std::filesystem::path rawVideoURL = directory / rawVideoFileName;
    // Without a preview the hub refuses (notPreviewing) and nothing is attached.
    const CameraRecordingFormat format = collaborators_.hub->attachRecordingSink(recordingSink());
    try {
        const PixelSize outputSize{static_cast<double>(format.outputWidth),
                                   static_cast<double>(format.outputHeight)};
        const std::int64_t bitRate =
            CaptureOutputProfile::cameraH264AverageBitRate(outputSize, recordingFramesPerSecond);
        if (config.maxDurationSeconds && *config.maxDurationSeconds > 0) {
            requireFreeBytes(
                directory,
                FinalizationDiskBudget::captureRequiredFreeBytes(
                    bitRate, config.includeMicrophone ? 1 : 0, *config.maxDurationSeconds),
                collaborators_.freeBytes);
        }
        MP4WriterOptions writerOptions = collaborators_.writerOptions;
        writerOptions.ownerQueue = queue_.get();
        const auto writer = std::make_shared<MP4Writer>(
            rawVideoURL, outputSize,
            config.includeMicrophone ? std::optional(MP4Writer::defaultAudioSettings(1))
                                     : std::nullopt,
            bitRate, reportingWriteFailures(std::move(writerOptions), writeFailureReporter()));
        std::shared_ptr<MicrophoneCapturing> microphoneCapture;
        if (config.includeMicrophone) {
            microphoneCapture = microphone_->makeCapture(
                std::make_shared<LiveMicrophoneSink>(writer), config.microphoneDeviceId);
        }

        SessionManifest manifest = collaborators_.artifactStore->load(sessionId);
        manifest.phase = SessionManifest::Phase::capturing;
        manifest.updatedAt = wallClock_();
        manifest.rawVideoPath = fileName(rawVideoURL);
        // Known now, and needed to finalise the raw video should the process end before the
        // finish: its own audio track is then the recording's sound.
        manifest.embeddedAudio = writer->hasAudioInput();
        collaborators_.artifactStore->save(manifest);

        const auto manifestUpdater =
            std::make_shared<CapturingManifestUpdater>(collaborators_.artifactStore, sessionId);
        install(Installation{writer, microphoneCapture, config.microphoneDeviceId, directory,
                             rawVideoURL, sessionId, format, manifestUpdater});
        if (microphoneCapture) {
            microphoneCapture->start();
        }
        // Changes are only followed: a camera recording reports no events.
        microphone_->startMonitoringDevices({});
        // The host holds the session from the answer on, and may end the process at any moment.
        if (collaborators_.firstFrameWait.count() > 0 &&
            !manifestUpdater->waitUntilRecoverable(*writer, collaborators_.firstFrameWait)) {
            logLine(LogPrefix::recorder, "no camera frame reached the file before the start was "
                                         "answered");
        }
    } catch (...) {
        // The manifest stays as it was left: "preparing", or "capturing" once saved.
        abort();
        throw;
    }
    return RecordingStart{.startedAt = wallClock_(), .markupOverlayIncluded = false};
}

CameraRecordingSink CameraCaptureController::recordingSink() {
    // On the hub's capture queue: only counts and hands the frame over, so the hub is never held
    // up by encoding. The controller is held weakly: one that is gone takes no frames.
    const std::weak_ptr<CameraCaptureController> weak = weak_from_this();
    return [weak, queue = queue_, waiting = framesWaiting_, dropped = droppedFrames_,
            capacity = collaborators_.frameQueueCapacity](const VideoFrame& frame) {
        if (waiting->fetch_add(1) >= capacity) {
            waiting->fetch_sub(1);
            dropped->fetch_add(1);
            return;
        }
        queue->async([weak, frame, waiting] {
            waiting->fetch_sub(1);
            if (const auto self = weak.lock()) {
                self->handleFrame(frame);
            }
        });
    };
}

void CameraCaptureController::install(Installation installation) {
    onQueue([this, &installation] {
        recordSequence_.assertOnQueue();
        writer_ = std::move(installation.writer);
        microphone_->install(RecordingMicrophone::Installation{
            .capture = std::move(installation.microphoneCapture),
            .sideFile = nullptr,
            .sessionDirectory = std::move(installation.sessionDirectory),
            .deviceId = std::move(installation.microphoneDeviceId),
            .manifestUpdater = installation.manifestUpdater,
            .sideFileFailed = writeFailureReporter()});
        rawVideoURL_ = std::move(installation.rawVideoURL);
        sessionId_ = std::move(installation.sessionId);
        format_ = installation.format;
        manifestUpdater_ = std::move(installation.manifestUpdater);
        if (format_->cropRect) {
            cropTransfer_ = std::make_unique<NV12Transfer>();
            outputPool_ = std::make_unique<PixelBufferPool>(PixelBufferPool::Attributes{
                PixelFormat::nv12, static_cast<int>(format_->outputWidth),
                static_cast<int>(format_->outputHeight), YCbCrRange::video});
        }
        accepting_ = true;
    });
}

// MARK: - Frame intake

void CameraCaptureController::handleFrame(const VideoFrame& frame) {
    recordSequence_.assertOnQueue();
    if (!accepting_ || paused_ || !writer_) {
        return;
    }
    const std::optional<VideoFrame> output = cropped(frame);
    if (!output) {
        return;
    }
    if (!didStartSession_) {
        didStartSession_ = writer_->start(output->presentationTime);
        if (!didStartSession_) {
            return;
        }
        videoStartTime_ = output->presentationTime;
        if (manifestUpdater_) {
            manifestUpdater_->videoStarted(*videoStartTime_);
        }
    }
    if (writer_->appendVideo(*output).kind() == MP4WriterAppendOutcome::Kind::backpressure) {
        droppedFrames_->fetch_add(1);
    }
}

std::optional<VideoFrame> CameraCaptureController::cropped(const VideoFrame& frame) {
    recordSequence_.assertOnQueue();
    if (!format_ || !frame.pixels || !frame.presentationTime.isNumeric()) {
        return std::nullopt;
    }
    // The cut was made for the format's size; a frame of another size is never read through it.
    if (frame.pixels->format() != PixelFormat::nv12 ||
        frame.pixels->width() != format_->sourceWidth ||
        frame.pixels->height() != format_->sourceHeight) {
        return std::nullopt;
    }
    if (!format_->cropRect) {
        return frame;
    }
    if (!cropTransfer_ || !outputPool_) {
        return std::nullopt;
    }
    std::shared_ptr<PixelBuffer> picture = outputPool_->createPixelBuffer(outputPoolSize);
    if (!picture) {
        droppedFrames_->fetch_add(1);
        return std::nullopt;
    }
    const CameraCropRect& rect = *format_->cropRect;
    const NV12Transfer::Rect cut{static_cast<int>(rect.x), static_cast<int>(rect.y),
                                 static_cast<int>(rect.width), static_cast<int>(rect.height)};
    if (!cropTransfer_->transfer(*frame.pixels, cut, *picture)) {
        return std::nullopt;
    }
    VideoFrame output = frame;
    output.pixels = std::move(picture);
    return output;
}

// MARK: - Pause and resume

void CameraCaptureController::pause() {
    std::future<void> handedOff = onQueue([this] {
        recordSequence_.assertOnQueue();
        if (!writer_) {
            fail(CameraCaptureControllerError::Kind::notStarted);
        }
        paused_ = true;
        microphone_->setSessionPaused(true);
        writer_->beginPause();
        return handOffOnQueue();
    });
    // What was recorded before the pause reaches the file system before the pause is answered:
    // a process that ends during the pause loses none of it.
    awaitHandOff(std::move(handedOff), "at the pause");
}

void CameraCaptureController::sourceEnded() noexcept {
    try {
        std::optional<std::future<void>> handedOff = onQueue([this] {
            recordSequence_.assertOnQueue();
            // A recording being finished or discarded hands off, or drops, everything itself;
            // its writer may no longer take a hand-off.
            return accepting_ && writer_ ? std::optional(handOffOnQueue()) : std::nullopt;
        });
        // No more pictures come: what the camera gave reaches the file system before the host
        // hears of its end, so that a host that ends the process then loses none of it.
        if (handedOff) {
            awaitHandOff(std::move(*handedOff), "at the end of its camera");
        }
    } catch (...) {
        logLine(LogPrefix::recorder, "the camera recording was not handed off at the end of its "
                                     "camera: " +
                                         describeException(std::current_exception()));
    }
}

std::future<void> CameraCaptureController::handOffOnQueue() {
    recordSequence_.assertOnQueue();
    const auto handedOff = std::make_shared<std::promise<void>>();
    std::future<void> result = handedOff->get_future();
    if (const auto& sideFile = microphone_->sideFile()) {
        sideFile->handOff();
    }
    writer_->handOff([handedOff] { handedOff->set_value(); });
    return result;
}

void CameraCaptureController::awaitHandOff(std::future<void> handedOff, std::string_view moment) {
    if (handedOff.wait_for(handOffWait) != std::future_status::ready) {
        logLine(LogPrefix::recorder,
                "the camera recording was not handed off " + std::string(moment));
    }
}

void CameraCaptureController::resume() {
    onQueue([this] {
        recordSequence_.assertOnQueue();
        if (!writer_) {
            fail(CameraCaptureControllerError::Kind::notStarted);
        }
        MediaTime elapsed = writer_->endPause();
        // The writer forgets a pause that ended before its first frame (its timeline starts at
        // that frame); the side file must not lose that time either, or it would run ahead.
        if (!didStartSession_) {
            elapsed = MediaTime::zero();
        }
        microphone_->compressPresentationTimeline(elapsed, writer_->presentationTimeOffset());
        paused_ = false;
        microphone_->setSessionPaused(false);
    });
}

// MARK: - Finish and abort

std::string CameraCaptureController::finishCapture() {
    collaborators_.hub->detachRecordingSink();
    const std::shared_ptr<MicrophoneCapturing> microphone = onQueue([this] {
        recordSequence_.assertOnQueue();
        accepting_ = false;
        microphone_->stopMonitoringDevices();
        return microphone_->capture();
    });
    if (microphone) {
        microphone->stop();
    }
    struct Finishing {
        std::shared_ptr<MP4Writer> writer;
        std::optional<std::filesystem::path> rawVideoURL;
        std::optional<MediaTime> videoStartTime;
        std::optional<std::string> sessionId;
        std::shared_ptr<AudioSidecarWriter> sideFile;
        std::shared_ptr<CapturingManifestUpdater> manifestUpdater;
    };
    // After the microphone has stopped, so that every buffer it handed over has been written
    // before this block runs and none lands while the writer finishes.
    const Finishing state = onQueue([this] {
        recordSequence_.assertOnQueue();
        return Finishing{
            writer_,         rawVideoURL_, videoStartTime_, sessionId_, microphone_->sideFile(),
            manifestUpdater_};
    });
    // The start times saved while recording come before any manifest written below, so that
    // none of them lands on the finish's phase.
    if (state.manifestUpdater) {
        state.manifestUpdater->finish();
    }
    if (!state.writer || !state.rawVideoURL || !state.sessionId) {
        fail(CameraCaptureControllerError::Kind::notStarted);
    }
    if (const std::uint64_t dropped = droppedFrames_->load(); dropped > 0) {
        logLine(LogPrefix::recorder,
                "camera recording dropped " + std::to_string(dropped) + " frames");
    }
    if (!state.videoStartTime) {
        RecordingFinisher::discard(state.writer, {state.sideFile}, nullptr);
        markRecoverableFailure(*state.sessionId);
        fail(CameraCaptureControllerError::Kind::missingVideo);
    }
    try {
        const std::string sessionId = finisher_.finish(StoppedRecording{
            .sessionId = *state.sessionId,
            .writer = state.writer,
            .rawVideoURL = *state.rawVideoURL,
            .videoStartTime = *state.videoStartTime,
            .sideFiles = {state.sideFile},
        });
        onQueue([this] { releaseTransfer(); });
        return sessionId;
    } catch (...) {
        onQueue([this] { releaseTransfer(); });
        throw;
    }
}

void CameraCaptureController::markRecoverableFailure(const std::string& sessionId) noexcept {
    try {
        collaborators_.artifactStore->markRecoverableFailure(sessionId);
    } catch (...) {
        // Nothing more can be recorded about the session.
    }
}

void CameraCaptureController::abort() noexcept {
    try {
        collaborators_.hub->detachRecordingSink();
    } catch (...) {
        logLine(LogPrefix::recorder,
                "camera sink not detached: " + describeException(std::current_exception()));
    }
    try {
        struct Taken {
            std::shared_ptr<MicrophoneCapturing> microphone;
            std::shared_ptr<MP4Writer> writer;
            std::shared_ptr<AudioSidecarWriter> sideFile;
            std::shared_ptr<CapturingManifestUpdater> manifestUpdater;
        };
        Taken taken = onQueue([this] {
            recordSequence_.assertOnQueue();
            accepting_ = false;
            RecordingMicrophone::Taken microphone = microphone_->takeRecording();
            return Taken{std::move(microphone.capture), std::exchange(writer_, nullptr),
                         std::move(microphone.sideFile), std::exchange(manifestUpdater_, nullptr)};
        });
        if (taken.microphone) {
            taken.microphone->stop();
        }
        // No save runs into a folder that the service removes after the abort.
        if (taken.manifestUpdater) {
            taken.manifestUpdater->finish();
        }
        RecordingFinisher::discard(taken.writer, {taken.sideFile}, nullptr);
        onQueue([this] { releaseTransfer(); });
    } catch (...) {
        logLine(LogPrefix::recorder,
                "camera recording abort failed: " + describeException(std::current_exception()));
    }
}

void CameraCaptureController::releaseTransfer() {
    recordSequence_.assertOnQueue();
    cropTransfer_.reset();
    writer_.reset();
}

// MARK: - Microphone

void CameraCaptureController::setMicrophoneEnabled(bool enabled) {
    // Never into the MP4's audio track: it has one only for a microphone asked for at start, and
    // then there is a capture to unmute instead.
    if (!microphone_->setEnabled(enabled, [this] {
            // Asked on the record queue, which the microphone shares.
            recordSequence_.assertOnQueue();
            return RecordingMicrophone::Recording{.writer = writer_, .paused = paused_};
        })) {
        fail(CameraCaptureControllerError::Kind::notStarted);
    }
}

void CameraCaptureController::selectMicrophone(const std::string& deviceId) {
    if (!microphone_->selectDevice(deviceId)) {
        fail(CameraCaptureControllerError::Kind::notStarted);
    }
}

} // namespace wexi
