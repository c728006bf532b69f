#include "RecorderMacCore/Service/RecorderService.hpp"

#include "Platform/Base/Iso8601.hpp"
#include "Platform/Base/UUID.hpp"
#include "RecorderMacCore/Artifacts/RecoverableSession.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "RecorderMacCore/Markup/MarkupBatch.hpp"
#include "RecorderMacCore/Service/ProtocolVersion.hpp"
#include "RecorderMacCore/Service/RecorderErrorMapping.hpp"
#include "RecorderMacCore/Service/RecorderServiceError.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

namespace wexi {

namespace {

using Code = RecorderStableErrorCode;
using ServiceErrorKind = RecorderServiceError::Kind;

constexpr std::string_view stageFinalizing = "finalizing";
constexpr std::string_view stageRecoveryFinalizing = "recovery-finalizing";
// Stale session folders that "recovery.list" sweeps first: older than a day.
constexpr std::chrono::seconds unrecoverableSweepAge{86'400};
// Progress steps smaller than this are not reported.
constexpr double finalizationProgressStep = 0.01;

// Commands whose failure never marks the held session failed: they act on devices and previews,
// not on the course of the recording.
bool neverFailsTheSession(const RecorderCommandName& name) {
    using Named = RecorderCommandName::Named;
    constexpr std::array<Named, 8> exempt = {
        Named::microphoneSetEnabled,    Named::microphoneSelect,     Named::microphonePreviewStart,
        Named::microphonePreviewStop,   Named::cameraPreviewStart,   Named::cameraPreviewStop,
        Named::cameraSystemEffectsShow, Named::recordingMarkupApply,
    };
    const auto named = name.named();
    return named && std::find(exempt.begin(), exempt.end(), *named) != exempt.end();
}

[[noreturn]] void refuse(ServiceErrorKind kind) {
    throw RecorderServiceError(kind);
}

JSONValue emptyObject() {
    return JSONValue(JSONValue::Object{});
}

// A fraction of at least 0 stays; anything else, not a number included, becomes 0; then at most 1.
double clampedFraction(double value) {
    const double atLeastZero = value >= 0 ? value : 0;
    return std::min(atLeastZero, 1.0);
}

RecorderResult makeResult(const RecorderCommand& command, std::optional<JSONValue> value,
                          std::optional<RecorderStableError> error) {
    RecorderResult result{.requestId = command.requestId, .command = command.command};
    result.protocolVersion = RecorderMacCore::protocolVersion;
    result.ok = !error.has_value();
    result.value = std::move(value);
    result.error = std::move(error);
    return result;
}

RecorderResult directFailure(const RecorderCommand& command, Code code) {
    return makeResult(command, std::nullopt, RecorderStableError(code));
}

} // namespace

// What the service keeps of one background finalisation, under its lock. Its throttle and its
// numbering are its own, so a job that outlives the start of a newer recording neither takes that
// recording's numbers nor shares its throttle.
struct RecorderService::FinalizationReport {
    std::string sessionId;
    std::string stage;
    std::shared_ptr<const FinalizationJobs::Job> job;
    double lastReportedProgress = 0;
    // The numbering of this session's events once the service has moved on to another one.
    std::int64_t sequence = 0;
    // Set once the closing event is decided; progress that comes later is dropped.
    bool finished = false;
};

std::shared_ptr<RecorderService>
RecorderService::create(RecorderServiceCollaborators collaborators) {
    return std::shared_ptr<RecorderService>(new RecorderService(std::move(collaborators)));
}

RecorderService::RecorderService(RecorderServiceCollaborators collaborators)
    : permissionStatusProvider_(std::move(collaborators.permissionStatusProvider)),
      permissionRequester_(std::move(collaborators.permissionRequester)),
      sourceCatalog_(std::move(collaborators.sourceCatalog)),
      microphonePreview_(std::move(collaborators.microphonePreview)),
      cameraHub_(std::move(collaborators.cameraHub)),
      artifactStore_(std::move(collaborators.artifactStore)),
      captureFactory_(std::move(collaborators.captureFactory)),
      cameraCaptureFactory_(std::move(collaborators.cameraCaptureFactory)),
      clock_(collaborators.clock ? collaborators.clock : systemWallClock()),
      events_(std::move(collaborators.eventSink), clock_),
      // Without a store there is no session to finalise.
      finalizations_(artifactStore_ ? std::move(collaborators.finalizer) : nullptr) {}

// The jobs report into the fields: they end before anything here goes.
RecorderService::~RecorderService() {
    finalizations_.shutdown();
}

// MARK: - Front door and dispatch

RecorderResult RecorderService::handle(const RecorderCommand& command) {
    MutexLock commandGuard(commandMutex_);
    if (command.kind != "command") {
        return directFailure(command, Code::invalidMessage);
    }
    if (command.protocolVersion != RecorderMacCore::protocolVersion) {
        return directFailure(command, Code::unsupportedProtocolVersion);
    }
    // Only the session whose capture is live when the command arrives may be failed by it.
    std::optional<std::string> liveSessionAtStart;
    {
        MutexLock lock(mutex_);
        if (capture_) {
            liveSessionAtStart = session_.sessionId;
        }
    }
    try {
        installSinksOnce();
        std::optional<RecorderResult> directResult;
        JSONValue value = dispatch(command, directResult);
        if (directResult) {
            return std::move(*directResult);
        }
        return makeResult(command, std::move(value), std::nullopt);
    } catch (...) {
        return failureResult(command, std::current_exception(), liveSessionAtStart);
    }
}

void RecorderService::installSinksOnce() {
    const std::weak_ptr<RecorderService> weak = weak_from_this();
    bool installPreviewSink = false;
    bool installHubSink = false;
    {
        MutexLock lock(mutex_);
        if (!microphonePreviewConfigured_) {
            microphonePreviewConfigured_ = true;
            installPreviewSink = true;
        }
        if (!cameraHubConfigured_ && cameraHub_) {
            cameraHubConfigured_ = true;
            installHubSink = true;
        }
    }
    if (installPreviewSink) {
        microphonePreview_->setEventSink([weak](const MicrophonePreviewEvent& event) {
            if (const auto service = weak.lock()) {
                service->handleMicrophonePreviewEvent(event);
            }
        });
    }
    if (installHubSink) {
        cameraHub_->setEventSink([weak](const CameraHubEvent& event) {
            if (const auto service = weak.lock()) {
                service->handleCameraHubEvent(event);
            }
        });
    }
}

JSONValue RecorderService::dispatch(const RecorderCommand& command,
                                    std::optional<RecorderResult>& directResult) {
    using Named = RecorderCommandName::Named;
    const std::optional<Named> named = command.command.named();
    if (!named) {
        directResult = directFailure(command, Code::unsupportedCommand);
        return JSONValue();
    }
    switch (*named) {
    case Named::applicationShutdown:
        performShutdown();
        return emptyObject();
    case Named::permissionsGet:
        return permissionStatusProvider_->currentPermissions().jsonValue();
    case Named::permissionsRequest:
        return requestPermission(command, directResult);
    case Named::sourcesList:
        return listSources(command);
    case Named::recordingStart:
        return start(command);
    case Named::recordingPause:
        return pauseOrResume(command, true);
    case Named::recordingResume:
        return pauseOrResume(command, false);
    case Named::recordingStop:
        return stop(command);
    case Named::recordingAbort:
        return abort(command);
    case Named::recordingRetryFinalization:
        return retryFinalization(command);
    case Named::recordingMarkupApply:
        return applyMarkup(command);
    case Named::recordingMarkupCaptureBarrier:
        return captureMarkupBarrier(command);
    case Named::recordingOverlaysUpdate:
        return updateOverlays(command);
    case Named::microphoneSetEnabled:
        return setMicrophoneEnabled(command);
    case Named::microphoneSelect:
        return selectMicrophone(command);
    case Named::microphonePreviewStart:
        return startMicrophonePreview(command);
    case Named::microphonePreviewStop:
        return stopMicrophonePreview();
    case Named::cameraPreviewStart:
        return startCameraPreview(command, directResult);
    case Named::cameraPreviewStop:
        return stopCameraPreview();
    case Named::cameraSystemEffectsShow:
        return showCameraSystemEffects(command, directResult);
    case Named::recoveryList:
        return listRecovery();
    case Named::recoveryDelete:
        return deleteRecovery(command);
    case Named::sessionSnapshot:
        break;
    }
    return snapshotValue();
}

JSONValue RecorderService::requestPermission(const RecorderCommand& command,
                                             std::optional<RecorderResult>& directResult) {
    if (!command.permission) {
        directResult = directFailure(command, Code::invalidMessage);
        return JSONValue();
    }
    if (*command.permission == PermissionName::camera) {
        directResult = directFailure(command, Code::unsupportedCommand);
        return JSONValue();
    }
    return permissionRequester_->request(*command.permission).jsonValue();
}

JSONValue RecorderService::listSources(const RecorderCommand& command) {
    if (!command.sourceType) {
        refuse(ServiceErrorKind::invalidMessage);
    }
    return sourceCatalog_->list(*command.sourceType);
}

JSONValue RecorderService::showCameraSystemEffects(const RecorderCommand& command,
                                                   std::optional<RecorderResult>& directResult) {
    if (!cameraHub_) {
        directResult = directFailure(command, Code::unsupportedCommand);
        return JSONValue();
    }
    cameraHub_->showSystemEffects();
    return emptyObject();
}

// MARK: - Failures

RecorderResult
RecorderService::failureResult(const RecorderCommand& command, std::exception_ptr error,
                               const std::optional<std::string>& liveSessionAtStart) {
    CommandFailure failure = commandFailure(std::move(error));
    const bool exempt =
        failure.error.code != Code::finalizationFailed && neverFailsTheSession(command.command);
    if (failure.failsSession && !exempt) {
        MutexLock lock(mutex_);
        // A session that has completed, failed or is being finalised in the background is never
        // failed by another command: only the one whose capture was live when it arrived.
        if (liveSessionAtStart && session_.holds(*liveSessionAtStart)) {
            session_.state = RecordingState::failed;
            RecorderEvent fields{.event = RecorderEventName::recordingFailed};
            fields.sessionId = session_.sessionId;
            fields.error = failure.error;
            events_.emitSessionEvent(std::move(fields));
        }
    }
    return makeResult(command, std::nullopt, std::move(failure.error));
}

// MARK: - Recording session

std::shared_ptr<RecordingCapturing>
RecorderService::checkedCapture(const RecorderCommand& command) {
    MutexLock lock(mutex_);
    if (command.sessionId != session_.sessionId || !capture_) {
        refuse(ServiceErrorKind::notRecording);
    }
    return capture_;
}

void RecorderService::resetSessionLocked() {
    session_ = RecordingSessionState{};
    events_.restartSessionSequence();
}

bool RecorderService::releaseCaptureLocked() {
    capture_.reset();
    captureIsCamera_ = false;
    return std::exchange(cameraPreviewStopPending_, false);
}

JSONValue RecorderService::start(const RecorderCommand& command) {
    {
        MutexLock lock(mutex_);
        if (capture_) {
            refuse(ServiceErrorKind::alreadyRecording);
        }
    }
    // A running level preview ends here, also when a later step fails.
    microphonePreview_->stopPreview();
    if (!command.config) {
        refuse(ServiceErrorKind::invalidMessage);
    }
    if (!artifactStore_) {
        refuse(ServiceErrorKind::artifactStoreUnavailable);
    }
    const RecordingConfig& config = *command.config;
    const CaptureTarget& target = config.target;
    const bool isCamera = target.kind() == CaptureTarget::Kind::camera;
    if (isCamera) {
        if (!cameraHub_) {
            throw CaptureSourceCatalogError();
        }
        const std::optional<CameraPreviewRequest> preview = cameraHub_->activePreview();
        if (!preview || preview->sourceId != target.camera()->cameraSourceId ||
            preview->formatId != target.camera()->formatId) {
            throw CaptureSourceCatalogError();
        }
    }
    const RecordingConfig resolved = sourceCatalog_->resolve(config);
    const std::string sessionId = generatedIdentifier("session_");
    artifactStore_->createSession(sessionId);
    artifactStore_->markLive(sessionId);
    try {
        const std::shared_ptr<RecordingCapturing> capture =
            isCamera ? cameraCaptureFactory_(artifactStore_, cameraHub_)
                     : captureFactory_(artifactStore_);
        const std::weak_ptr<RecorderService> weak = weak_from_this();
        capture->setEventSink([weak, sessionId](const RecordingCaptureEvent& event) {
            if (const auto service = weak.lock()) {
                service->handleCaptureEvent(event, sessionId);
            }
        });
        const RecordingStart started = capture->start(resolved, sessionId);

        {
            MutexLock lock(mutex_);
            capture_ = capture;
            captureIsCamera_ = isCamera;
            resetSessionLocked();
            session_.sessionId = sessionId;
            session_.state = RecordingState::recording;
            session_.startedAt = started.startedAt;
            switch (target.kind()) {
            case CaptureTarget::Kind::display:
                session_.activeSourceId = target.display()->sourceId;
                break;
            case CaptureTarget::Kind::region:
                session_.activeSourceId = target.region()->displaySourceId;
                break;
            case CaptureTarget::Kind::camera:
                session_.activeSourceId = target.camera()->cameraSourceId;
                break;
            }
            RecorderEvent fields{.event = RecorderEventName::recordingStarted};
            fields.sessionId = sessionId;
            events_.emitSessionEvent(std::move(fields));
        }
        capture->activate();

        JSONValue::Object value;
        value["sessionId"] = sessionId;
        value["startedAt"] = formatIso8601(started.startedAt, Iso8601Form::milliseconds);
        value["markupOverlayIncluded"] = started.markupOverlayIncluded;
        return JSONValue(std::move(value));
    } catch (...) {
        // The folder stays for the sweep; it is no longer being recorded.
        artifactStore_->clearLive(sessionId);
        throw;
    }
}

JSONValue RecorderService::pauseOrResume(const RecorderCommand& command, bool pause) {
    const std::shared_ptr<RecordingCapturing> capture = checkedCapture(command);
    if (pause) {
        capture->pause();
    } else {
        capture->resume();
    }
    MutexLock lock(mutex_);
    session_.state = pause ? RecordingState::paused : RecordingState::recording;
    RecorderEvent fields{.event = pause ? RecorderEventName::recordingPaused
                                        : RecorderEventName::recordingResumed};
    fields.sessionId = session_.sessionId;
    events_.emitSessionEvent(std::move(fields));
    return emptyObject();
}

JSONValue RecorderService::stop(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = checkedCapture(command);
    std::string sessionId;
    {
        MutexLock lock(mutex_);
        sessionId = *session_.sessionId;
        session_.state = RecordingState::finalizing;
        emitInitialProgressLocked(sessionId, std::string(stageFinalizing));
    }
    std::exception_ptr finishError;
    try {
        capture->finishCapture();
    } catch (...) {
        finishError = std::current_exception();
    }
    artifactStore_->clearLive(sessionId);
    bool stopCameraPreview = false;
    {
        MutexLock lock(mutex_);
        stopCameraPreview = releaseCaptureLocked();
    }
    if (stopCameraPreview && cameraHub_) {
        cameraHub_->stopPreview();
    }
    if (finishError) {
        // A disk that filled is named, so that the host offers to free space and retry.
        try {
            std::rethrow_exception(finishError);
        } catch (const CaptureControllerError& error) {
            if (error.filledDuringRecording()) {
                throw;
            }
        } catch (...) {
        }
        // Any other error of the capture is dropped: the host learns that the recording cannot
        // be finalised, and the manifest holds what the capture's finishing left.
        refuse(ServiceErrorKind::finalizationFailed);
    }
    MutexLock lock(mutex_);
    startFinalizationLocked(sessionId, std::string(stageFinalizing));
    return emptyObject();
}

JSONValue RecorderService::abort(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = checkedCapture(command);
    {
        MutexLock lock(mutex_);
        cancelFinalizationLocked();
    }
    capture->abort();
    bool stopCameraPreview = false;
    std::optional<std::string> sessionId;
    {
        MutexLock lock(mutex_);
        stopCameraPreview = releaseCaptureLocked();
        sessionId = session_.sessionId;
    }
    if (stopCameraPreview && cameraHub_) {
        cameraHub_->stopPreview();
    }
    if (sessionId && artifactStore_) {
        artifactStore_->clearLive(*sessionId);
        artifactStore_->discard(*sessionId);
    }
    MutexLock lock(mutex_);
    resetSessionLocked();
    return emptyObject();
}

void RecorderService::shutdown() {
    {
        MutexLock commandGuard(commandMutex_);
        performShutdown();
    }
    // The jobs were cancelled above; here their exports are stopped at their next packet and
    // their threads joined.
    finalizations_.shutdown();
}

void RecorderService::performShutdown() {
    {
        MutexLock lock(mutex_);
        if (std::exchange(shutDown_, true)) {
            return;
        }
    }
    microphonePreview_->shutdown();
    std::shared_ptr<RecordingCapturing> capture;
    std::optional<std::string> sessionId;
    {
        MutexLock lock(mutex_);
        cancelFinalizationLocked();
        if (capture_ && session_.sessionId) {
            capture = capture_;
            sessionId = session_.sessionId;
            session_.state = RecordingState::finalizing;
        } else {
            releaseCaptureLocked();
            session_.state = RecordingState::idle;
        }
    }
    if (!capture) {
        return;
    }
    // The recording is closed but not finalised: recovery offers it afterwards.
    bool finished = true;
    try {
        capture->finishCapture();
    } catch (...) {
        finished = false;
    }
    if (artifactStore_) {
        artifactStore_->clearLive(*sessionId);
        if (!finished) {
            try {
                artifactStore_->markRecoverableFailure(*sessionId);
            } catch (...) {
                // Nothing more can be done for the session while shutting down.
            }
        }
    }
    MutexLock lock(mutex_);
    releaseCaptureLocked();
    if (!finished) {
        session_.state = RecordingState::failed;
    }
}

JSONValue RecorderService::snapshotValue() {
    MutexLock lock(mutex_);
    JSONValue::Object value;
    value["state"] = std::string(rawValue(session_.state));
    value["lastSequence"] = events_.sessionSequence();
    value["elapsedMilliseconds"] = session_.elapsedMilliseconds;
    if (session_.sessionId) {
        value["sessionId"] = *session_.sessionId;
    }
    if (session_.startedAt) {
        value["startedAt"] = formatIso8601(*session_.startedAt, Iso8601Form::milliseconds);
    }
    if (session_.outputPath) {
        value["outputPath"] = *session_.outputPath;
    }
    return JSONValue(std::move(value));
}

// MARK: - In-recording controls

JSONValue RecorderService::updateOverlays(const RecorderCommand& command) {
    checkedCapture(command)->updateCaptureOverlays(command.cameraBubble);
    return emptyObject();
}

JSONValue RecorderService::applyMarkup(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = checkedCapture(command);
    if (!command.batchId || !command.baseRevision || !command.nextRevision || !command.operations) {
        refuse(ServiceErrorKind::invalidMessage);
    }
    const MarkupBatch batch{*command.batchId, *command.baseRevision, *command.nextRevision,
                            *command.operations};
    JSONValue::Object value;
    value["markupRevision"] = capture->applyMarkup(batch);
    return JSONValue(std::move(value));
}

JSONValue RecorderService::captureMarkupBarrier(const RecorderCommand& command) {
    const std::uint64_t sequence = checkedCapture(command)->captureMarkupBarrier();
    JSONValue::Object value;
    value["appendedFrameSequence"] = sequence;
    return JSONValue(std::move(value));
}

JSONValue RecorderService::setMicrophoneEnabled(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = checkedCapture(command);
    if (!command.enabled) {
        refuse(ServiceErrorKind::invalidMessage);
    }
    capture->setMicrophoneEnabled(*command.enabled);
    return emptyObject();
}

JSONValue RecorderService::selectMicrophone(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = checkedCapture(command);
    if (!command.deviceId) {
        refuse(ServiceErrorKind::invalidMessage);
    }
    std::string deviceId;
    try {
        deviceId = sourceCatalog_->resolveMicrophone(*command.deviceId);
    } catch (const CaptureSourceCatalogError&) {
        refuse(ServiceErrorKind::deviceNotFound);
    }
    capture->selectMicrophone(deviceId);
    return emptyObject();
}

// MARK: - Previews

JSONValue RecorderService::startMicrophonePreview(const RecorderCommand& command) {
    {
        MutexLock lock(mutex_);
        if (capture_ || !command.deviceId) {
            refuse(ServiceErrorKind::invalidMessage);
        }
    }
    std::string deviceId;
    try {
        deviceId = sourceCatalog_->resolveMicrophone(*command.deviceId);
    } catch (const CaptureSourceCatalogError&) {
        refuse(ServiceErrorKind::deviceNotFound);
    }
    const std::string previewId = generatedIdentifier("preview_");
    microphonePreview_->start(deviceId, previewId);
    JSONValue::Object value;
    value["previewId"] = previewId;
    return JSONValue(std::move(value));
}

JSONValue RecorderService::stopMicrophonePreview() {
    microphonePreview_->stopPreview();
    return emptyObject();
}

JSONValue RecorderService::startCameraPreview(const RecorderCommand& command,
                                              std::optional<RecorderResult>& directResult) {
    if (!cameraHub_) {
        directResult = directFailure(command, Code::unsupportedCommand);
        return JSONValue();
    }
    {
        MutexLock lock(mutex_);
        if (capture_) {
            refuse(ServiceErrorKind::alreadyRecording);
        }
    }
    if (!command.cameraSourceId || !command.formatId || !command.previewEndpoint) {
        refuse(ServiceErrorKind::invalidMessage);
    }
    std::string deviceUniqueID;
    try {
        deviceUniqueID = sourceCatalog_->resolveCamera(*command.cameraSourceId);
    } catch (const CaptureSourceCatalogError&) {
        refuse(ServiceErrorKind::deviceNotFound);
    }
    const CameraPreviewRequest request{*command.cameraSourceId, deviceUniqueID, *command.formatId,
                                       *command.previewEndpoint, generatedIdentifier("preview_")};
    const CameraPreviewStarted started = cameraHub_->startPreview(request);
    JSONValue::Object value;
    value["previewId"] = request.previewId;
    value["outputWidth"] = started.outputWidth;
    value["outputHeight"] = started.outputHeight;
    return JSONValue(std::move(value));
}

JSONValue RecorderService::stopCameraPreview() {
    {
        MutexLock lock(mutex_);
        // A camera recording taps the preview: it stops with that recording.
        if (capture_ && captureIsCamera_) {
            cameraPreviewStopPending_ = true;
            return emptyObject();
        }
    }
    if (cameraHub_) {
        cameraHub_->stopPreview();
    }
    return emptyObject();
}

// MARK: - Collaborator events

void RecorderService::handleCaptureEvent(const RecordingCaptureEvent& event,
                                         const std::string& originSessionId) {
    if (event.kind() == RecordingCaptureEvent::Kind::diskFull) {
        stopAfterDiskFull(originSessionId);
        return;
    }
    MutexLock lock(mutex_);
    handleCaptureEventLocked(event, originSessionId);
}

void RecorderService::stopAfterDiskFull(const std::string& originSessionId) {
    // As a command would: a host's command that runs meanwhile (its own stop among them) finishes
    // first, and the one that follows finds the recording ended.
    MutexLock commandGuard(commandMutex_);
    std::shared_ptr<RecordingCapturing> capture;
    {
        MutexLock lock(mutex_);
        if (shutDown_ || !capture_ || !session_.holds(originSessionId)) {
            return;
        }
        capture = capture_;
        // The host hears of it before the files are closed, which takes a moment; its next
        // command waits for that.
        session_.state = RecordingState::failed;
        RecorderEvent fields{.event = RecorderEventName::recordingFailed};
        fields.sessionId = originSessionId;
        fields.error =
            commandFailure(std::make_exception_ptr(CaptureControllerError::diskFull())).error;
        events_.emitSessionEvent(std::move(fields));
    }
    bool finished = true;
    try {
        capture->finishCapture();
    } catch (...) {
        // The capture recorded the session as a recoverable failure itself.
        finished = false;
    }
    if (finished) {
        // Every file closed, but the recording stopped short of the host's stop: recoverable,
        // not ready.
        try {
            artifactStore_->markRecoverableFailure(originSessionId);
        } catch (...) {
            // A manifest left "artifactsReady" is finalizable as well.
        }
    }
    artifactStore_->clearLive(originSessionId);
    bool stopCameraPreview = false;
    {
        MutexLock lock(mutex_);
        stopCameraPreview = releaseCaptureLocked();
    }
    if (stopCameraPreview && cameraHub_) {
        cameraHub_->stopPreview();
    }
}

void RecorderService::handleCaptureEventLocked(const RecordingCaptureEvent& event,
                                               const std::string& originSessionId) {
    if (!session_.holds(originSessionId)) {
        return;
    }
    switch (event.kind()) {
    case RecordingCaptureEvent::Kind::cursorClicked: {
        RecorderEvent fields{.event = RecorderEventName::cursorClicked};
        fields.sessionId = session_.sessionId;
        events_.emitSessionEvent(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::markupDegraded: {
        const bool live =
            session_.state == RecordingState::recording || session_.state == RecordingState::paused;
        if (!live || session_.markupDegradedEmitted) {
            return;
        }
        session_.markupDegradedEmitted = true;
        RecorderEvent fields{.event = RecorderEventName::markupDegraded};
        fields.sessionId = session_.sessionId;
        fields.error = RecorderStableError(Code::markupUnavailable);
        events_.emitSessionEvent(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::sourceEnded: {
        if (!session_.activeSourceId) {
            return;
        }
        RecorderEvent fields{.event = RecorderEventName::sourceEnded};
        fields.sessionId = session_.sessionId;
        fields.sourceId = session_.activeSourceId;
        events_.emitSessionEvent(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::devicesChanged: {
        RecorderEvent fields{.event = RecorderEventName::devicesChanged};
        fields.deviceType = event.sourceType().value_or(RecorderSourceType::microphone);
        events_.emitApplicationEvent(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::diskFull:
        // Ends the recording: handled with the command lock, never under this one.
        break;
    }
}

void RecorderService::handleCameraHubEvent(const CameraHubEvent& event) {
    if (event.kind == CameraHubEvent::Kind::deviceLost) {
        handleRecordedCameraLost();
        return;
    }
    MutexLock lock(mutex_);
    switch (event.kind) {
    case CameraHubEvent::Kind::status: {
        RecorderEvent fields{.event = RecorderEventName::cameraPreviewStatus};
        fields.previewId = event.previewId;
        fields.state = event.state;
        fields.effects = event.effects;
        if (event.error) {
            fields.error = RecorderStableError(*event.error);
        }
        events_.emitApplicationEvent(std::move(fields));
        break;
    }
    case CameraHubEvent::Kind::deviceLost:
        break;
    case CameraHubEvent::Kind::devicesChanged: {
        RecorderEvent fields{.event = RecorderEventName::devicesChanged};
        fields.deviceType = RecorderSourceType::camera;
        events_.emitApplicationEvent(std::move(fields));
        break;
    }
    }
}

void RecorderService::handleRecordedCameraLost() {
    std::shared_ptr<RecordingCapturing> capture;
    std::string sessionId;
    {
        MutexLock lock(mutex_);
        if (!session_.sessionId || !capture_ || !captureIsCamera_) {
            return;
        }
        capture = capture_;
        sessionId = *session_.sessionId;
    }
    // The recording is told first, without the lock (it waits for its writers): what the camera
    // gave reaches the file system before the host hears that it ended, as a screen recording's
    // does, so that a host that ends the process then loses none of it.
    capture->sourceEnded();
    MutexLock lock(mutex_);
    // Stopped or replaced meanwhile: its end is no longer news.
    if (capture_ == capture) {
        handleCaptureEventLocked(RecordingCaptureEvent::sourceEnded(), sessionId);
    }
}

void RecorderService::handleMicrophonePreviewEvent(const MicrophonePreviewEvent& event) {
    MutexLock lock(mutex_);
    if (event.kind == MicrophonePreviewEvent::Kind::level) {
        RecorderEvent fields{.event = RecorderEventName::microphoneLevel};
        fields.previewId = event.previewID;
        fields.level = clampedFraction(event.level);
        events_.emitApplicationEvent(std::move(fields));
        return;
    }
    RecorderEvent fields{.event = RecorderEventName::devicesChanged};
    fields.deviceType = RecorderSourceType::microphone;
    events_.emitApplicationEvent(std::move(fields));
}

// MARK: - Background finalisation

void RecorderService::emitInitialProgressLocked(const std::string& sessionId,
                                                const std::string& stage) {
    RecorderEvent fields{.event = RecorderEventName::finalizationProgress};
    fields.sessionId = sessionId;
    fields.progress = 0.0;
    fields.stage = stage;
    events_.emitSessionEvent(std::move(fields));
}

void RecorderService::cancelFinalizationLocked() {
    if (finalizationTask_) {
        finalizations_.cancel(*finalizationTask_->job);
        finalizationTask_.reset();
    }
}

void RecorderService::startFinalizationLocked(const std::string& sessionId,
                                              const std::string& stage) {
    cancelFinalizationLocked();
    auto report = std::make_shared<FinalizationReport>();
    report->sessionId = sessionId;
    report->stage = stage;
    // The caller has just emitted progress 0 under this session's current number.
    report->sequence = events_.sessionSequence();
    // The jobs end before the service goes (its destructor shuts them down), so their reports
    // may reach it directly. They take the lock held here, so none runs before the job is known.
    report->job = finalizations_.start(
        sessionId,
        {.progress = [this, report](const FinalizationJobs::Job& job,
                                    double fraction) { reportProgress(*report, job, fraction); },
         .ended =
             [this, report](const FinalizationJobs::Job& job,
                            const FinalizationJobs::Outcome& outcome) {
                 finishFinalization(*report, job, outcome);
             }});
    finalizationTask_ = report;
}

void RecorderService::emitFinalizationEventLocked(FinalizationReport& report,
                                                  RecorderEvent fields) {
    // While the service still holds this session, its events share the session's numbering;
    // after a newer recording has started they go on with the job's own.
    if (session_.holds(report.sessionId)) {
        report.sequence = events_.emitSessionEvent(std::move(fields));
    } else {
        events_.emitNumbered(std::move(fields), ++report.sequence);
    }
}

void RecorderService::reportProgress(FinalizationReport& report, const FinalizationJobs::Job& job,
                                     double value) {
    MutexLock lock(mutex_);
    if (job.isCancelled() || report.finished) {
        return;
    }
    const double clamped = clampedFraction(value);
    if (!(clamped == 0 || clamped - report.lastReportedProgress >= finalizationProgressStep)) {
        return;
    }
    report.lastReportedProgress = clamped;
    RecorderEvent fields{.event = RecorderEventName::finalizationProgress};
    fields.sessionId = report.sessionId;
    fields.progress = clamped;
    fields.stage = report.stage;
    emitFinalizationEventLocked(report, std::move(fields));
}

void RecorderService::finishFinalization(FinalizationReport& report,
                                         const FinalizationJobs::Job& job,
                                         const FinalizationJobs::Outcome& outcome) {
    MutexLock lock(mutex_);
    report.finished = true;
    if (finalizationTask_.get() == &report) {
        finalizationTask_.reset();
    }
    if (job.isCancelled()) {
        return;
    }
    // A newer recording that has started meanwhile keeps its state and its source.
    const bool current = session_.holds(report.sessionId);
    if (outcome.completion) {
        const RecordingCompletion& completion = *outcome.completion;
        const std::string outputPath = completion.fileURL.string();
        if (current) {
            session_.state = RecordingState::completed;
            session_.elapsedMilliseconds = completion.durationMilliseconds;
            session_.outputPath = outputPath;
            session_.activeSourceId.reset();
        }
        RecorderEvent fields{.event = RecorderEventName::recordingCompleted};
        fields.sessionId = report.sessionId;
        fields.outputPath = outputPath;
        fields.durationMilliseconds = completion.durationMilliseconds;
        fields.fileSizeBytes = completion.fileSizeBytes;
        emitFinalizationEventLocked(report, std::move(fields));
        return;
    }
    if (current) {
        session_.state = RecordingState::failed;
    }
    RecorderEvent fields{.event = RecorderEventName::recordingFailed};
    fields.sessionId = report.sessionId;
    // Without a finaliser (no store) there is no failure of its to tell.
    fields.error = outcome.failure ? finalizationFailure(outcome.failure)
                                   : RecorderStableError(Code::internalError);
    emitFinalizationEventLocked(report, std::move(fields));
}

void RecorderService::waitForFinalizations() {
    finalizations_.waitForAll();
}

JSONValue RecorderService::retryFinalization(const RecorderCommand& command) {
    {
        MutexLock lock(mutex_);
        if (capture_) {
            refuse(ServiceErrorKind::alreadyRecording);
        }
        if (!command.sessionId || !artifactStore_) {
            refuse(ServiceErrorKind::invalidMessage);
        }
        if (finalizationTask_ && session_.sessionId == command.sessionId) {
            return emptyObject();
        }
    }
    // Refused here, with the reason, rather than by a run that fails in the background; nothing
    // of this process's own session changes.
    if (artifactStore_->isHeldElsewhere(*command.sessionId)) {
        throw SessionArtifactStoreError(SessionArtifactStoreError::Kind::sessionInUse);
    }
    MutexLock lock(mutex_);
    // What the previous session left (its start, duration, output and source) stays until this
    // finalisation completes.
    session_.sessionId = command.sessionId;
    session_.state = RecordingState::finalizing;
    events_.restartSessionSequence();
    emitInitialProgressLocked(*command.sessionId, std::string(stageRecoveryFinalizing));
    startFinalizationLocked(*command.sessionId, std::string(stageRecoveryFinalizing));
    return emptyObject();
}

JSONValue RecorderService::listRecovery() {
    if (!artifactStore_) {
        refuse(ServiceErrorKind::artifactStoreUnavailable);
    }
    artifactStore_->sweepUnrecoverable(clock_() - unrecoverableSweepAge);
    JSONValue::Array sessions;
    for (const RecoverableSession& session : artifactStore_->recoverableSessions()) {
        sessions.push_back(recoveryValue(session));
    }
    JSONValue::Object value;
    value["sessions"] = std::move(sessions);
    return JSONValue(std::move(value));
}

JSONValue RecorderService::recoveryValue(const RecoverableSession& session) const {
    JSONValue::Object value;
    value["sessionId"] = session.sessionId;
    value["recoveryState"] = std::string(rawValue(session.kind));
    value["createdAt"] = formatIso8601(session.createdAt, Iso8601Form::milliseconds);
    value["updatedAt"] = formatIso8601(session.updatedAt, Iso8601Form::milliseconds);
    if (session.outputURL) {
        value["outputPath"] = session.outputURL->string();
    }
    if (session.durationMilliseconds) {
        value["durationMilliseconds"] = *session.durationMilliseconds;
    }
    if (session.fileSizeBytes) {
        value["fileSizeBytes"] = *session.fileSizeBytes;
    }
    return JSONValue(std::move(value));
}

JSONValue RecorderService::deleteRecovery(const RecorderCommand& command) {
    {
        MutexLock lock(mutex_);
        if (capture_) {
            refuse(ServiceErrorKind::alreadyRecording);
        }
        if (!command.sessionId || !artifactStore_) {
            refuse(ServiceErrorKind::invalidMessage);
        }
    }
    // A delete that the other process's lock will refuse must not cancel this process's retry
    // of the session on its way.
    if (artifactStore_->isHeldElsewhere(*command.sessionId)) {
        throw SessionArtifactStoreError(SessionArtifactStoreError::Kind::sessionInUse);
    }
    bool cancelledOwnFinalization = false;
    {
        MutexLock lock(mutex_);
        if (session_.sessionId == command.sessionId) {
            cancelledOwnFinalization = finalizationTask_ != nullptr;
            cancelFinalizationLocked();
        }
    }
    // Every job of the session, current or replaced, is cancelled, its export stopped and waited
    // for, so that no finalisation writes into the folder while it is removed.
    finalizations_.stopSession(*command.sessionId);
    try {
        artifactStore_->discard(*command.sessionId);
    } catch (...) {
        // The session stays, and the finalisation cancelled for its delete is over: the host
        // hears of that end as of any other, since the delete's own failure does not tell it.
        const std::exception_ptr error = std::current_exception();
        MutexLock lock(mutex_);
        if (cancelledOwnFinalization && session_.holds(*command.sessionId)) {
            session_.state = RecordingState::failed;
            RecorderEvent fields{.event = RecorderEventName::recordingFailed};
            fields.sessionId = command.sessionId;
            fields.error = commandFailure(error).error;
            events_.emitSessionEvent(std::move(fields));
        }
        throw;
    }
    MutexLock lock(mutex_);
    if (session_.sessionId == command.sessionId) {
        resetSessionLocked();
    }
    return emptyObject();
}

} // namespace wexi
