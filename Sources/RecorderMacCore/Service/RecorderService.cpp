#include "RecorderMacCore/Service/RecorderService.hpp"

#include "Platform/Base/Iso8601.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Base/UUID.hpp"
#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Artifacts/RecoverableSession.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"
#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "RecorderMacCore/Capture/CaptureControllerError.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "RecorderMacCore/Markup/MarkupBatch.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewError.hpp"
#include "RecorderMacCore/Service/ProtocolVersion.hpp"
#include "RecorderMacCore/Service/RecorderServiceError.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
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

std::string newIdentifier(std::string_view prefix) {
    return std::string(prefix) + UUID::random().hexDigits();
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

// One background finalisation of one session, on a thread of its own. Its throttle and its
// numbering are its own, so a job that outlives the start of a newer recording neither takes
// that recording's numbers nor shares its throttle. Fields other than the atomics are guarded
// by the service's mutex.
struct RecorderService::FinalizationJob {
    std::uint64_t id = 0;
    std::string sessionId;
    std::string stage;
    std::shared_ptr<SessionFinalizing> finalizer;
    // Cancelled jobs report neither their progress nor their end.
    std::atomic<bool> cancelled{false};
    // Set once the closing event is decided; progress that comes later is dropped.
    bool finished = false;
    double lastReportedProgress = 0;
    // The numbering of this session's events while the service has moved on to another one.
    std::int64_t sequence = 0;
    // Earlier jobs of the same session: the store is asked only after they have ended.
    std::vector<std::shared_future<void>> predecessors;
    std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended = done->get_future().share();
    // Progress reports leave the finaliser's thread at once and are emitted here in order.
    std::unique_ptr<SerialQueue> progressQueue;
};

std::shared_ptr<RecorderService>
RecorderService::create(std::shared_ptr<PermissionStatusProviding> permissionStatusProvider,
                        std::shared_ptr<PermissionRequesting> permissionRequester,
                        std::shared_ptr<CaptureSourceCataloging> sourceCatalog,
                        std::shared_ptr<MicrophonePreviewing> microphonePreview,
                        std::shared_ptr<CameraDeviceHubbing> cameraHub,
                        std::shared_ptr<SessionArtifactStore> artifactStore,
                        CaptureFactory captureFactory, CameraCaptureFactory cameraCaptureFactory,
                        EventSink eventSink, std::shared_ptr<SessionFinalizing> finalizer,
                        WallClock clock) {
    return std::shared_ptr<RecorderService>(new RecorderService(
        std::move(permissionStatusProvider), std::move(permissionRequester),
        std::move(sourceCatalog), std::move(microphonePreview), std::move(cameraHub),
        std::move(artifactStore), std::move(captureFactory), std::move(cameraCaptureFactory),
        std::move(eventSink), std::move(finalizer), std::move(clock)));
}

RecorderService::RecorderService(
    std::shared_ptr<PermissionStatusProviding> permissionStatusProvider,
    std::shared_ptr<PermissionRequesting> permissionRequester,
    std::shared_ptr<CaptureSourceCataloging> sourceCatalog,
    std::shared_ptr<MicrophonePreviewing> microphonePreview,
    std::shared_ptr<CameraDeviceHubbing> cameraHub,
    std::shared_ptr<SessionArtifactStore> artifactStore, CaptureFactory captureFactory,
    CameraCaptureFactory cameraCaptureFactory, EventSink eventSink,
    std::shared_ptr<SessionFinalizing> finalizer, WallClock clock)
    : permissionStatusProvider_(std::move(permissionStatusProvider)),
      permissionRequester_(std::move(permissionRequester)),
      sourceCatalog_(std::move(sourceCatalog)), captureFactory_(std::move(captureFactory)),
      artifactStore_(std::move(artifactStore)), eventSink_(std::move(eventSink)),
      microphonePreview_(std::move(microphonePreview)), cameraHub_(std::move(cameraHub)),
      cameraCaptureFactory_(std::move(cameraCaptureFactory)), finalizer_(std::move(finalizer)),
      clock_(clock ? std::move(clock) : systemWallClock()) {}

// Jobs hold the service weakly and end on their own; nothing here waits for them.
RecorderService::~RecorderService() = default;

// MARK: - Front door and dispatch

RecorderResult RecorderService::handle(const RecorderCommand& command) {
    std::lock_guard commandGuard(commandMutex_);
    if (command.kind != "command") {
        return directFailure(command, Code::invalidMessage);
    }
    if (command.protocolVersion != RecorderMacCore::protocolVersion) {
        return directFailure(command, Code::unsupportedProtocolVersion);
    }
    // Only the session whose capture is live when the command arrives may be failed by it.
    std::optional<std::string> liveSessionAtStart;
    {
        std::lock_guard lock(mutex_);
        if (capture_) {
            liveSessionAtStart = sessionId_;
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
        std::lock_guard lock(mutex_);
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

// MARK: - Error mapping

RecorderResult
RecorderService::failureResult(const RecorderCommand& command, std::exception_ptr error,
                               const std::optional<std::string>& liveSessionAtStart) {
    std::optional<RecorderStableError> mapped;
    // Failures that the service cannot name fail the live session; so does a stop whose
    // capture could not be finished.
    bool failsSession = false;
    try {
        std::rethrow_exception(error);
    } catch (const MarkupSceneError& markupError) {
        mapped = RecorderStableError(markupError.code());
    } catch (const RecorderServiceError& serviceError) {
        switch (serviceError.kind()) {
        case ServiceErrorKind::invalidMessage:
            mapped = RecorderStableError(Code::invalidMessage);
            break;
        case ServiceErrorKind::alreadyRecording:
            mapped = RecorderStableError(Code::alreadyRecording);
            break;
        case ServiceErrorKind::notRecording:
            mapped = RecorderStableError(Code::notRecording);
            break;
        case ServiceErrorKind::deviceNotFound:
            mapped = RecorderStableError(Code::deviceNotFound);
            break;
        case ServiceErrorKind::finalizationFailed:
            mapped = RecorderStableError(Code::finalizationFailed);
            failsSession = true;
            break;
        case ServiceErrorKind::artifactStoreUnavailable:
            mapped = RecorderStableError(Code::internalError);
            break;
        }
    } catch (const CameraHubError& hubError) {
        switch (hubError.kind()) {
        case CameraHubError::Kind::permissionDenied:
            mapped = RecorderStableError(Code::permissionDeniedCamera);
            break;
        case CameraHubError::Kind::deviceNotFound:
            mapped = RecorderStableError(Code::deviceNotFound);
            break;
        case CameraHubError::Kind::busy:
            mapped = RecorderStableError(Code::cameraDeviceBusy);
            break;
        case CameraHubError::Kind::invalidFormat:
            mapped = RecorderStableError(Code::invalidMessage);
            break;
        case CameraHubError::Kind::streamFailed:
        case CameraHubError::Kind::notPreviewing:
            mapped = RecorderStableError(Code::cameraStreamFailed);
            break;
        }
    } catch (const MicrophonePreviewError& previewError) {
        const Code code = previewError.kind() == MicrophonePreviewError::Kind::permissionDenied
                              ? Code::permissionDeniedMicrophone
                          : previewError.kind() == MicrophonePreviewError::Kind::deviceNotFound
                              ? Code::deviceNotFound
                              : Code::internalError;
        mapped = RecorderStableError(code, std::string(previewError.what()));
    } catch (const CaptureSourceCatalogError&) {
        mapped = RecorderStableError(Code::sourceNotFound);
    } catch (const CaptureControllerError& captureError) {
        if (captureError.kind() == CaptureControllerError::Kind::insufficientDiskSpace) {
            mapped =
                RecorderStableError(Code::insufficientDiskSpace,
                                    FinalizationDiskBudget::formatted(captureError.missingBytes()));
        } else {
            mapped = RecorderStableError(Code::internalError, std::string(captureError.what()));
            failsSession = true;
        }
    } catch (const std::exception& otherError) {
        mapped = RecorderStableError(Code::internalError, std::string(otherError.what()));
        failsSession = true;
    } catch (...) {
        mapped = RecorderStableError(Code::internalError, std::string("unknown error"));
        failsSession = true;
    }

    const bool exempt =
        mapped->code != Code::finalizationFailed && neverFailsTheSession(command.command);
    if (failsSession && !exempt) {
        std::lock_guard lock(mutex_);
        // A session that has completed, failed or is being finalised in the background is never
        // failed by another command: only the one whose capture was live when it arrived.
        if (sessionId_ && liveSessionAtStart && *sessionId_ == *liveSessionAtStart) {
            state_ = "failed";
            RecorderEvent fields{.event = RecorderEventName::recordingFailed};
            fields.sessionId = sessionId_;
            fields.error = mapped;
            emitSessionEventLocked(std::move(fields));
        }
    }
    return makeResult(command, std::nullopt, std::move(mapped));
}

// MARK: - Recording session

std::shared_ptr<RecordingCapturing>
RecorderService::checkedCapture(const RecorderCommand& command) {
    std::lock_guard lock(mutex_);
    if (command.sessionId != sessionId_ || !capture_) {
        refuse(ServiceErrorKind::notRecording);
    }
    return capture_;
}

JSONValue RecorderService::start(const RecorderCommand& command) {
    {
        std::lock_guard lock(mutex_);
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
    const std::string sessionId = newIdentifier("session_");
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
            std::lock_guard lock(mutex_);
            capture_ = capture;
            captureIsCamera_ = isCamera;
            sessionId_ = sessionId;
            state_ = "recording";
            sequence_ = 0;
            startedAt_ = started.startedAt;
            elapsedMilliseconds_ = 0;
            outputPath_.reset();
            switch (target.kind()) {
            case CaptureTarget::Kind::display:
                activeSourceId_ = target.display()->sourceId;
                break;
            case CaptureTarget::Kind::region:
                activeSourceId_ = target.region()->displaySourceId;
                break;
            case CaptureTarget::Kind::camera:
                activeSourceId_ = target.camera()->cameraSourceId;
                break;
            }
            markupDegradedEmitted_ = false;
            RecorderEvent fields{.event = RecorderEventName::recordingStarted};
            fields.sessionId = sessionId;
            emitSessionEventLocked(std::move(fields));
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
    std::lock_guard lock(mutex_);
    state_ = pause ? "paused" : "recording";
    RecorderEvent fields{.event = pause ? RecorderEventName::recordingPaused
                                        : RecorderEventName::recordingResumed};
    fields.sessionId = sessionId_;
    emitSessionEventLocked(std::move(fields));
    return emptyObject();
}

JSONValue RecorderService::stop(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = checkedCapture(command);
    std::string sessionId;
    {
        std::lock_guard lock(mutex_);
        sessionId = *sessionId_;
        state_ = "finalizing";
        emitInitialProgressLocked(sessionId, std::string(stageFinalizing));
    }
    bool finished = true;
    try {
        capture->finishCapture();
    } catch (...) {
        finished = false;
    }
    artifactStore_->clearLive(sessionId);
    bool stopCameraPreview = false;
    {
        std::lock_guard lock(mutex_);
        capture_.reset();
        captureIsCamera_ = false;
        stopCameraPreview = std::exchange(cameraPreviewStopPending_, false);
    }
    if (stopCameraPreview && cameraHub_) {
        cameraHub_->stopPreview();
    }
    if (!finished) {
        // The capture's own error is dropped: the host learns that the recording cannot be
        // finalised, and the manifest holds what the capture's finishing left.
        refuse(ServiceErrorKind::finalizationFailed);
    }
    std::lock_guard lock(mutex_);
    startFinalizationLocked(sessionId, std::string(stageFinalizing));
    return emptyObject();
}

JSONValue RecorderService::abort(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = checkedCapture(command);
    {
        std::lock_guard lock(mutex_);
        cancelFinalizationLocked();
    }
    capture->abort();
    bool stopCameraPreview = false;
    std::optional<std::string> sessionId;
    {
        std::lock_guard lock(mutex_);
        capture_.reset();
        captureIsCamera_ = false;
        stopCameraPreview = std::exchange(cameraPreviewStopPending_, false);
        sessionId = sessionId_;
    }
    if (stopCameraPreview && cameraHub_) {
        cameraHub_->stopPreview();
    }
    if (sessionId && artifactStore_) {
        artifactStore_->clearLive(*sessionId);
        artifactStore_->discard(*sessionId);
    }
    std::lock_guard lock(mutex_);
    sessionId_.reset();
    state_ = "idle";
    sequence_ = 0;
    startedAt_.reset();
    elapsedMilliseconds_ = 0;
    outputPath_.reset();
    activeSourceId_.reset();
    return emptyObject();
}

void RecorderService::shutdown() {
    std::lock_guard commandGuard(commandMutex_);
    performShutdown();
}

void RecorderService::performShutdown() {
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(shutDown_, true)) {
            return;
        }
    }
    microphonePreview_->shutdown();
    std::shared_ptr<RecordingCapturing> capture;
    std::optional<std::string> sessionId;
    {
        std::lock_guard lock(mutex_);
        cancelFinalizationLocked();
        if (capture_ && sessionId_) {
            capture = capture_;
            sessionId = sessionId_;
            state_ = "finalizing";
        } else {
            capture_.reset();
            captureIsCamera_ = false;
            state_ = "idle";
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
    std::lock_guard lock(mutex_);
    capture_.reset();
    captureIsCamera_ = false;
    if (!finished) {
        state_ = "failed";
    }
}

JSONValue RecorderService::snapshotValue() {
    std::lock_guard lock(mutex_);
    JSONValue::Object value;
    value["state"] = state_;
    value["lastSequence"] = sequence_;
    value["elapsedMilliseconds"] = elapsedMilliseconds_;
    if (sessionId_) {
        value["sessionId"] = *sessionId_;
    }
    if (startedAt_) {
        value["startedAt"] = formatIso8601(*startedAt_, Iso8601Form::milliseconds);
    }
    if (outputPath_) {
        value["outputPath"] = *outputPath_;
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
        std::lock_guard lock(mutex_);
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
    const std::string previewId = newIdentifier("preview_");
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
        std::lock_guard lock(mutex_);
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
                                       *command.previewEndpoint, newIdentifier("preview_")};
    const CameraPreviewStarted started = cameraHub_->startPreview(request);
    JSONValue::Object value;
    value["previewId"] = request.previewId;
    value["outputWidth"] = started.outputWidth;
    value["outputHeight"] = started.outputHeight;
    return JSONValue(std::move(value));
}

JSONValue RecorderService::stopCameraPreview() {
    {
        std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    handleCaptureEventLocked(event, originSessionId);
}

void RecorderService::handleCaptureEventLocked(const RecordingCaptureEvent& event,
                                               const std::string& originSessionId) {
    if (!sessionId_ || *sessionId_ != originSessionId) {
        return;
    }
    switch (event.kind()) {
    case RecordingCaptureEvent::Kind::cursorClicked: {
        RecorderEvent fields{.event = RecorderEventName::cursorClicked};
        fields.sessionId = sessionId_;
        emitSessionEventLocked(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::markupDegraded: {
        if ((state_ != "recording" && state_ != "paused") || markupDegradedEmitted_) {
            return;
        }
        markupDegradedEmitted_ = true;
        RecorderEvent fields{.event = RecorderEventName::markupDegraded};
        fields.sessionId = sessionId_;
        fields.error = RecorderStableError(Code::markupUnavailable);
        emitSessionEventLocked(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::sourceEnded: {
        if (!activeSourceId_) {
            return;
        }
        RecorderEvent fields{.event = RecorderEventName::sourceEnded};
        fields.sessionId = sessionId_;
        fields.sourceId = activeSourceId_;
        emitSessionEventLocked(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::devicesChanged: {
        RecorderEvent fields{.event = RecorderEventName::devicesChanged};
        fields.deviceType = event.sourceType().value_or(RecorderSourceType::microphone);
        emitApplicationEventLocked(std::move(fields));
        break;
    }
    }
}

void RecorderService::handleCameraHubEvent(const CameraHubEvent& event) {
    std::lock_guard lock(mutex_);
    switch (event.kind) {
    case CameraHubEvent::Kind::status: {
        RecorderEvent fields{.event = RecorderEventName::cameraPreviewStatus};
        fields.previewId = event.previewId;
        fields.state = event.state;
        fields.effects = event.effects;
        if (event.error) {
            fields.error = RecorderStableError(*event.error);
        }
        emitApplicationEventLocked(std::move(fields));
        break;
    }
    case CameraHubEvent::Kind::deviceLost:
        if (sessionId_ && capture_ && captureIsCamera_) {
            handleCaptureEventLocked(RecordingCaptureEvent::sourceEnded(), *sessionId_);
        }
        break;
    case CameraHubEvent::Kind::devicesChanged: {
        RecorderEvent fields{.event = RecorderEventName::devicesChanged};
        fields.deviceType = RecorderSourceType::camera;
        emitApplicationEventLocked(std::move(fields));
        break;
    }
    }
}

void RecorderService::handleMicrophonePreviewEvent(const MicrophonePreviewEvent& event) {
    std::lock_guard lock(mutex_);
    if (event.kind == MicrophonePreviewEvent::Kind::level) {
        RecorderEvent fields{.event = RecorderEventName::microphoneLevel};
        fields.previewId = event.previewID;
        fields.level = clampedFraction(event.level);
        emitApplicationEventLocked(std::move(fields));
        return;
    }
    RecorderEvent fields{.event = RecorderEventName::devicesChanged};
    fields.deviceType = RecorderSourceType::microphone;
    emitApplicationEventLocked(std::move(fields));
}

// MARK: - Background finalisation

void RecorderService::emitInitialProgressLocked(const std::string& sessionId,
                                                const std::string& stage) {
    RecorderEvent fields{.event = RecorderEventName::finalizationProgress};
    fields.sessionId = sessionId;
    fields.progress = 0.0;
    fields.stage = stage;
    emitSessionEventLocked(std::move(fields));
}

void RecorderService::cancelFinalizationLocked() {
    if (finalizationTask_) {
        finalizationTask_->cancelled = true;
        finalizationTask_.reset();
    }
}

void RecorderService::startFinalizationLocked(const std::string& sessionId,
                                              const std::string& stage) {
    cancelFinalizationLocked();
    auto job = std::make_shared<FinalizationJob>();
    job->id = nextJobId_++;
    job->sessionId = sessionId;
    job->stage = stage;
    job->finalizer = artifactStore_ ? finalizer_ : nullptr;
    // The caller has just emitted progress 0 under this session's current number.
    job->sequence = sequence_;
    job->lastReportedProgress = 0;
    for (const auto& earlier : jobs_) {
        if (earlier->sessionId == sessionId) {
            job->predecessors.push_back(earlier->ended);
        }
    }
    job->progressQueue = std::make_unique<SerialQueue>(
        serialQueueLabel("recorder.finalization-progress." + std::to_string(job->id)));
    // The job is listed only once its thread runs: a thread that could not be started (the
    // system out of threads) must not leave a job behind that every later wait for the
    // session's jobs, or for all of them, would wait for forever. The thread cannot end the job
    // before it is listed, since ending it takes the lock held here. Nothing may throw between
    // starting the thread and detaching it.
    jobs_.reserve(jobs_.size() + 1);
    std::thread worker(&RecorderService::runFinalizationJob, weak_from_this(), job);
    jobs_.push_back(job);
    finalizationTask_ = job;
    worker.detach();
}

void RecorderService::runFinalizationJob(std::weak_ptr<RecorderService> service,
                                         std::shared_ptr<FinalizationJob> job) {
    // The store refuses a second finalisation of a session it is finalising; one that was
    // replaced here ends first, and the next finds the session as it left it.
    for (const auto& predecessor : job->predecessors) {
        predecessor.wait();
    }
    std::optional<RecordingCompletion> completion;
    std::exception_ptr failure;
    if (job->finalizer) {
        const std::weak_ptr<FinalizationJob> weakJob = job;
        try {
            completion = job->finalizer->retryFinalization(
                job->sessionId, [service, weakJob](double fraction) {
                    if (const auto reporting = weakJob.lock()) {
                        reporting->progressQueue->async([service, weakJob, fraction] {
                            const auto owner = service.lock();
                            const auto current = weakJob.lock();
                            if (owner && current) {
                                owner->reportProgress(current, fraction);
                            }
                        });
                    }
                });
        } catch (...) {
            failure = std::current_exception();
        }
        // Every progress report made during the run is out before the closing event.
        job->progressQueue->sync([] {});
    }
    if (const auto owner = service.lock()) {
        owner->finishFinalizationJob(job, completion, failure);
    }
    const std::shared_ptr<std::promise<void>> done = job->done;
    job.reset();
    done->set_value();
}

std::int64_t RecorderService::nextJobSequenceLocked(FinalizationJob& job) {
    // While the service still holds this session, its events share the session's counter;
    // after a newer recording has started they go on with the job's own.
    if (sessionId_ && *sessionId_ == job.sessionId) {
        job.sequence = ++sequence_;
    } else {
        ++job.sequence;
    }
    return job.sequence;
}

void RecorderService::reportProgress(const std::shared_ptr<FinalizationJob>& job, double value) {
    std::lock_guard lock(mutex_);
    if (job->cancelled || job->finished) {
        return;
    }
    const double clamped = clampedFraction(value);
    if (!(clamped == 0 || clamped - job->lastReportedProgress >= finalizationProgressStep)) {
        return;
    }
    job->lastReportedProgress = clamped;
    RecorderEvent fields{.event = RecorderEventName::finalizationProgress};
    fields.sessionId = job->sessionId;
    fields.progress = clamped;
    fields.stage = job->stage;
    emitLocked(std::move(fields), nextJobSequenceLocked(*job));
}

void RecorderService::finishFinalizationJob(const std::shared_ptr<FinalizationJob>& job,
                                            const std::optional<RecordingCompletion>& completion,
                                            std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    job->finished = true;
    std::erase(jobs_, job);
    if (finalizationTask_ == job) {
        finalizationTask_.reset();
    }
    if (job->cancelled) {
        return;
    }
    // A newer recording that has started meanwhile keeps its state and its source.
    const bool current = sessionId_ && *sessionId_ == job->sessionId;
    if (completion) {
        const std::string outputPath = completion->fileURL.string();
        if (current) {
            state_ = "completed";
            elapsedMilliseconds_ = completion->durationMilliseconds;
            outputPath_ = outputPath;
            activeSourceId_.reset();
        }
        RecorderEvent fields{.event = RecorderEventName::recordingCompleted};
        fields.sessionId = job->sessionId;
        fields.outputPath = outputPath;
        fields.durationMilliseconds = completion->durationMilliseconds;
        fields.fileSizeBytes = completion->fileSizeBytes;
        emitLocked(std::move(fields), nextJobSequenceLocked(*job));
        return;
    }
    RecorderStableError error(Code::internalError);
    if (failure) {
        error = RecorderStableError(Code::finalizationFailed);
        try {
            std::rethrow_exception(failure);
        } catch (const SessionArtifactStoreError& storeError) {
            if (storeError.kind() == SessionArtifactStoreError::Kind::insufficientDiskSpace) {
                error = RecorderStableError(
                    Code::insufficientDiskSpace,
                    FinalizationDiskBudget::formatted(storeError.missingBytes()));
            }
        } catch (...) {
            // Every other failure is reported only as its code.
        }
    }
    if (current) {
        state_ = "failed";
    }
    RecorderEvent fields{.event = RecorderEventName::recordingFailed};
    fields.sessionId = job->sessionId;
    fields.error = std::move(error);
    emitLocked(std::move(fields), nextJobSequenceLocked(*job));
}

void RecorderService::waitForFinalizations() {
    std::vector<std::shared_future<void>> pending;
    {
        std::lock_guard lock(mutex_);
        for (const auto& job : jobs_) {
            pending.push_back(job->ended);
        }
    }
    for (const auto& ended : pending) {
        ended.wait();
    }
}

JSONValue RecorderService::retryFinalization(const RecorderCommand& command) {
    std::lock_guard lock(mutex_);
    if (capture_) {
        refuse(ServiceErrorKind::alreadyRecording);
    }
    if (!command.sessionId || !artifactStore_) {
        refuse(ServiceErrorKind::invalidMessage);
    }
    if (finalizationTask_ && sessionId_ == command.sessionId) {
        return emptyObject();
    }
    sessionId_ = command.sessionId;
    sequence_ = 0;
    state_ = "finalizing";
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
    value["recoveryState"] = std::string(RecoverableSession::rawValue(session.kind));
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
    std::vector<std::shared_future<void>> finalizing;
    {
        std::lock_guard lock(mutex_);
        if (capture_) {
            refuse(ServiceErrorKind::alreadyRecording);
        }
        if (!command.sessionId || !artifactStore_) {
            refuse(ServiceErrorKind::invalidMessage);
        }
        if (sessionId_ == command.sessionId) {
            cancelFinalizationLocked();
        }
        // Every job of the session, current or replaced, is cancelled and waited for, so that
        // no finalisation writes into the folder while it is removed.
        for (const auto& job : jobs_) {
            if (job->sessionId == *command.sessionId) {
                job->cancelled = true;
                finalizing.push_back(job->ended);
            }
        }
    }
    if (!finalizing.empty() && finalizer_) {
        finalizer_->cancelFinalization(*command.sessionId);
    }
    for (const auto& ended : finalizing) {
        ended.wait();
    }
    artifactStore_->discard(*command.sessionId);
    std::lock_guard lock(mutex_);
    if (sessionId_ == command.sessionId) {
        sessionId_.reset();
        state_ = "idle";
        sequence_ = 0;
        startedAt_.reset();
        elapsedMilliseconds_ = 0;
        outputPath_.reset();
        activeSourceId_.reset();
    }
    return emptyObject();
}

// MARK: - Events

void RecorderService::emitSessionEventLocked(RecorderEvent fields) {
    emitLocked(std::move(fields), ++sequence_);
}

void RecorderService::emitApplicationEventLocked(RecorderEvent fields) {
    emitLocked(std::move(fields), ++applicationSequence_);
}

std::string RecorderService::stampLocked() const {
    return formatIso8601(clock_(), Iso8601Form::milliseconds);
}

void RecorderService::emitLocked(RecorderEvent event, std::int64_t sequence) {
    event.protocolVersion = RecorderMacCore::protocolVersion;
    event.sequence = sequence;
    event.emittedAt = stampLocked();
    try {
        eventSink_(event);
    } catch (...) {
        // The sink reports its own failures; an event that cannot be written is lost.
    }
}

} // namespace wexi
