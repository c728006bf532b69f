/*
 * Carries out the host's recording commands on the captures, source catalog, previews and artifact
 * store, and turns what those report into events. handle() checks the message, connects the event
 * sinks on first use and dispatches; a handler then returns its success value, throws, or fills
 * directResult for a refusal that must leave the session alone. A recording begins in start() and
 * ends by a stop, an abort, a full disk or a shutdown, and each ending closes the capture, clears
 * the session's live mark and releases the capture from the monitor. Where both locks are needed,
 * the command lock is taken before the monitor's.
 */
#include "RecorderMacCore/Service/RecorderService.hpp"

#include "Platform/Base/Iso8601.hpp"
#include "Platform/Base/UUID.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalogError.hpp"
#include "RecorderMacCore/Service/CollaboratorEventReporter.hpp"
#include "RecorderMacCore/Service/ProtocolVersion.hpp"
#include "RecorderMacCore/Service/RecorderErrorMapping.hpp"
#include "RecorderMacCore/Service/RecorderServiceError.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace wexi {

namespace {

using Code = RecorderStableErrorCode;
using ServiceErrorKind = RecorderServiceError::Kind;

// Commands whose failure never marks the held session failed: they act on devices and previews,
// not on the course of the recording.
bool neverFailsTheSession(const RecorderCommandName& name) {
    using Named = RecorderCommandName::Named;
    // The size must match the list. A ninth name would not compile, but a size larger than the
    // list would fill the rest with zero-valued entries and could exempt whichever command has
    // that value.
    constexpr std::array<Named, 8> exempt = {
        Named::microphoneSetEnabled,    Named::microphoneSelect,     Named::microphonePreviewStart,
        Named::microphonePreviewStop,   Named::cameraPreviewStart,   Named::cameraPreviewStop,
        Named::cameraSystemEffectsShow, Named::recordingMarkupApply,
    };
    const auto named = name.named();
    return named && std::find(exempt.begin(), exempt.end(), *named) != exempt.end();
}

// The exception travels to handle(), which passes it to failureResult(). Unlike a directFailure(),
// it can therefore mark the live session failed, if commandFailure() says that it does.
[[noreturn]] void refuse(ServiceErrorKind kind) {
    throw RecorderServiceError(kind);
}

JSONValue emptyObject() {
    return JSONValue(JSONValue::Object{});
}

// The ok flag is derived from the absence of an error, so callers pass either a value or an error.
// The request id and command name are echoed from the command being answered.
RecorderResult makeResult(const RecorderCommand& command, std::optional<JSONValue> value,
                          std::optional<RecorderStableError> error) {
    RecorderResult result{.requestId = command.requestId, .command = command.command};
    result.protocolVersion = RecorderMacCore::protocolVersion;
    result.ok = !error.has_value();
    result.value = std::move(value);
    result.error = std::move(error);
    return result;
}

// Returned, not thrown, so it bypasses failureResult() and the recording in progress keeps its
// state.
RecorderResult directFailure(const RecorderCommand& command, Code code) {
    return makeResult(command, std::nullopt, RecorderStableError(code));
}

} // namespace

// The service has to be owned by a shared_ptr: the event sinks are built from weak_from_this(),
// which would be empty otherwise, and every event would be dropped. The constructor is private,
// which rules out make_shared here.
std::shared_ptr<RecorderService>
RecorderService::create(RecorderServiceCollaborators collaborators) {
    return std::shared_ptr<RecorderService>(new RecorderService(std::move(collaborators)));
}

// Members are initialised in the order the class declares them, not in the order written here. The
// clock, catalog and store must stay declared before the monitor and the parts that read them,
// because by then the collaborators' own pointers have been moved from.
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
      monitor_(std::move(collaborators.eventSink), clock_),
      // Without a store there is no session to finalise.
      finalizations_(artifactStore_ ? std::move(collaborators.finalizer) : nullptr),
      recovery_(monitor_, finalizations_, artifactStore_, clock_),
      previews_(monitor_, sourceCatalog_, microphonePreview_, cameraHub_),
      controls_(monitor_, sourceCatalog_) {}

// The jobs report into the monitor: they end before anything here goes.
RecorderService::~RecorderService() {
    // This ends the jobs only. A recording still in progress is finished by shutdown() or by the
    // shutdown command, so the owner calls one of them before letting the service go.
    finalizations_.shutdown();
}

// MARK: - Front door and dispatch

RecorderResult RecorderService::handle(const RecorderCommand& command) {
    MutexLock commandGuard(commandMutex_);
    // Both checks come before the sinks are installed and before the session is looked at, so a
    // message that fails them changes nothing. One that is wrong in both kind and version is
    // answered with invalidMessage.
    if (command.kind != "command") {
        return directFailure(command, Code::invalidMessage);
    }
    if (command.protocolVersion != RecorderMacCore::protocolVersion) {
        return directFailure(command, Code::unsupportedProtocolVersion);
    }
    // Only the session whose capture is live when the command arrives may be failed by it.
    std::optional<std::string> liveSessionAtStart;
    {
        // Copied now because the command itself may release the capture. When stop() fails after
        // releasing it, this id still names the session that failureResult() may mark failed.
        MutexLock lock(monitor_.mutex);
        if (monitor_.capture) {
            liveSessionAtStart = monitor_.session.sessionId;
        }
    }
    try {
        installSinksOnce();
        std::optional<RecorderResult> directResult;
        JSONValue value = dispatch(command, directResult);
        // A filled directResult takes precedence; the empty JSONValue that the handler returned
        // beside it is discarded.
        if (directResult) {
            return std::move(*directResult);
        }
        return makeResult(command, std::move(value), std::nullopt);
    } catch (...) {
        return failureResult(command, std::current_exception(), liveSessionAtStart);
    }
}

void RecorderService::installSinksOnce() {
    // The service owns the preview and the hub, and they keep these sinks. A strong reference in a
    // sink would close an ownership cycle and the service would never be destroyed.
    const std::weak_ptr<RecorderService> weak = weak_from_this();
    bool installPreviewSink = false;
    bool installHubSink = false;
    {
        // The flags are claimed under the lock and the sinks set after it is released, since
        // collaborators are not called with the lock held. The hub is optional and is tested for
        // null; the microphone preview is used without a test and must be supplied.
        MutexLock lock(monitor_.mutex);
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
            // The locked pointer keeps the service alive until the handler returns. An event that
            // comes after the service has gone is dropped.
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
    // There is no default label, so a compiler can warn about a command name without a case. The
    // snapshot command leaves the switch and is answered below it.
    switch (*named) {
    case Named::applicationShutdown:
        // Not shutdown(): the command lock is already held here, and shutdown() takes it itself.
        // The jobs are cancelled but not joined, so the reply does not wait for them.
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
        return controls_.applyMarkup(command);
    case Named::recordingMarkupCaptureBarrier:
        return controls_.captureMarkupBarrier(command);
    case Named::recordingOverlaysUpdate:
        return controls_.updateOverlays(command);
    case Named::microphoneSetEnabled:
        return controls_.setMicrophoneEnabled(command);
    case Named::microphoneSelect:
        return controls_.selectMicrophone(command);
    case Named::microphonePreviewStart:
        return previews_.startMicrophone(command);
    case Named::microphonePreviewStop:
        return previews_.stopMicrophone();
    case Named::cameraPreviewStart:
        return startCameraPreview(command, directResult);
    case Named::cameraPreviewStop:
        return previews_.stopCamera();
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
    // The camera is a valid permission name that this command does not serve, so the host is told
    // unsupportedCommand and not invalidMessage.
    if (*command.permission == PermissionName::camera) {
        directResult = directFailure(command, Code::unsupportedCommand);
        return JSONValue();
    }
    return permissionRequester_->request(*command.permission).jsonValue();
}

JSONValue RecorderService::listSources(const RecorderCommand& command) {
    // A missing source type is thrown, while a missing permission above is a direct result. Here
    // commandFailure() decides whether the live session is affected.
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
    // The exemption does not cover finalizationFailed. If selecting a microphone fails with
    // another code, the recording goes on; if it fails with finalizationFailed and the failure is
    // one that fails sessions, the live session is marked failed.
    const bool exempt =
        failure.error.code != Code::finalizationFailed && neverFailsTheSession(command.command);
    if (failure.failsSession && !exempt) {
        MutexLock lock(monitor_.mutex);
        // A session that has completed, failed or is being finalised in the background is never
        // failed by another command: only the one whose capture was live when it arrived.
        if (liveSessionAtStart && monitor_.session.holds(*liveSessionAtStart)) {
            // The state and the event change under one hold of the lock, so a snapshot cannot show
            // the failed state without the event's sequence number already counted.
            monitor_.session.state = RecordingState::failed;
            RecorderEvent fields{.event = RecorderEventName::recordingFailed};
            fields.sessionId = monitor_.session.sessionId;
            fields.error = failure.error;
            monitor_.events.emitSessionEvent(std::move(fields));
        }
    }
    return makeResult(command, std::nullopt, std::move(failure.error));
}

// MARK: - Recording session

JSONValue RecorderService::start(const RecorderCommand& command) {
    {
        // Only a held capture blocks a new recording. stop() releases the capture before it starts
        // the background job, so a new recording can begin while the previous one is still being
        // finalised. The answer stays valid after the lock is released because the command lock
        // keeps other commands out.
        MutexLock lock(monitor_.mutex);
        if (monitor_.capture) {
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
        // A camera recording needs a running preview of the same camera in the same format. With
        // the right camera previewed in another format, the start is refused just as it is with no
        // preview.
        const std::optional<CameraPreviewRequest> preview = cameraHub_->activePreview();
        if (!preview || preview->sourceId != target.camera()->cameraSourceId ||
            preview->formatId != target.camera()->formatId) {
            throw CaptureSourceCatalogError();
        }
    }
    // Resolved before the session is created, so a source that cannot be resolved leaves no folder
    // behind. The target used further down is still the one the host sent; the capture receives
    // the resolved configuration.
    const RecordingConfig resolved = sourceCatalog_->resolve(config);
    const std::string sessionId =
        generatedIdentifier(SessionRecoveryScan::generatedSessionIdPrefix);
    artifactStore_->createSession(sessionId);
    artifactStore_->markLive(sessionId);
    try {
        const std::shared_ptr<RecordingCapturing> capture =
            isCamera ? cameraCaptureFactory_(artifactStore_, cameraHub_)
                     : captureFactory_(artifactStore_);
        const std::weak_ptr<RecorderService> weak = weak_from_this();
        // Set before the capture starts, so that events raised during the start are not missed.
        // The session id is copied into the sink, which lets a late event be told apart from those
        // of a newer session.
        capture->setEventSink([weak, sessionId](const RecordingCaptureEvent& event) {
            if (const auto service = weak.lock()) {
                service->handleCaptureEvent(event, sessionId);
            }
        });
        const RecordingStart started = capture->start(resolved, sessionId);

        {
            // The session is replaced only once the capture has started. Until then a snapshot
            // describes the previous one, so a start that fails does not wipe its output path.
            MutexLock lock(monitor_.mutex);
            monitor_.capture = capture;
            monitor_.captureIsCamera = isCamera;
            monitor_.resetSessionLocked();
            monitor_.session.sessionId = sessionId;
            monitor_.session.state = RecordingState::recording;
            monitor_.session.startedAt = started.startedAt;
            switch (target.kind()) {
            case CaptureTarget::Kind::display:
                monitor_.session.activeSourceId = target.display()->sourceId;
                break;
            case CaptureTarget::Kind::region:
                // A region is recorded from a display, so that display's id becomes the active
                // source.
                monitor_.session.activeSourceId = target.region()->displaySourceId;
                break;
            case CaptureTarget::Kind::camera:
                monitor_.session.activeSourceId = target.camera()->cameraSourceId;
                break;
            }
            RecorderEvent fields{.event = RecorderEventName::recordingStarted};
            fields.sessionId = sessionId;
            monitor_.events.emitSessionEvent(std::move(fields));
        }
        // Activated after recordingStarted has been emitted and the lock released, so events that
        // activation brings about are numbered after it.
        capture->activate();

        JSONValue::Object value;
        value["sessionId"] = sessionId;
        value["startedAt"] = formatIso8601(started.startedAt, Iso8601Form::milliseconds);
        value["markupOverlayIncluded"] = started.markupOverlayIncluded;
        return JSONValue(std::move(value));
    } catch (...) {
        // The folder stays for the sweep; it is no longer being recorded.
        artifactStore_->clearLive(sessionId);
        // The failure reaches the host as this command's result alone. No capture was live when
        // the command arrived, so failureResult() finds no session to mark and emits no
        // recordingFailed.
        throw;
    }
}

JSONValue RecorderService::pauseOrResume(const RecorderCommand& command, bool pause) {
    const std::shared_ptr<RecordingCapturing> capture = monitor_.liveCapture(command);
    if (pause) {
        capture->pause();
    } else {
        capture->resume();
    }
    // Reached only when the capture has obeyed. If pause() or resume() throws, the state stays as
    // it was and no event is sent.
    MutexLock lock(monitor_.mutex);
    monitor_.session.state = pause ? RecordingState::paused : RecordingState::recording;
    RecorderEvent fields{.event = pause ? RecorderEventName::recordingPaused
                                        : RecorderEventName::recordingResumed};
    fields.sessionId = monitor_.session.sessionId;
    monitor_.events.emitSessionEvent(std::move(fields));
    return emptyObject();
}

JSONValue RecorderService::stop(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = monitor_.liveCapture(command);
    std::string sessionId;
    {
        MutexLock lock(monitor_.mutex);
        sessionId = *monitor_.session.sessionId;
        // The state and the first progress event go out before the capture is finished, so the
        // host has something to show while the files are closed.
        monitor_.session.state = RecordingState::finalizing;
        FinalizationReporter::emitInitialProgressLocked(monitor_, sessionId,
                                                        FinalizationReporter::stageFinalizing);
    }
    // The error is kept and not thrown at once: the live mark, the capture and the camera preview
    // have to be released whether or not finishing succeeded.
    std::exception_ptr finishError;
    try {
        capture->finishCapture();
    } catch (...) {
        finishError = std::current_exception();
    }
    // The store needs no null test here, because start() refuses to record without one and a live
    // capture therefore implies it.
    artifactStore_->clearLive(sessionId);
    bool stopCameraPreview = false;
    {
        MutexLock lock(monitor_.mutex);
        // The release reports whether the camera preview should end as well. The answer is carried
        // out of the block because the hub is called without the lock.
        stopCameraPreview = monitor_.releaseCaptureLocked();
    }
    if (stopCameraPreview && cameraHub_) {
        cameraHub_->stopPreview();
    }
    if (finishError) {
        // A disk that filled is named, so that the host offers to free space and retry.
        try {
            std::rethrow_exception(finishError);
        } catch (const CaptureControllerError& error) {
            // The bare throw leaves the whole try statement, as the catch-all beside it does not
            // see what a sibling handler throws. A capture error that is not about a full disk
            // falls through to the refusal below.
            if (error.filledDuringRecording()) {
                throw;
            }
        } catch (...) {
        }
        // Any other error of the capture is dropped: the host learns that the recording cannot
        // be finalised, and the manifest holds what the capture's finishing left.
        refuse(ServiceErrorKind::finalizationFailed);
    }
    // The empty reply means that the capture is closed and the job handed over, not that the
    // recording is finalised. The outcome is reported later through the monitor.
    MutexLock lock(monitor_.mutex);
    finalizations_.startLocked(monitor_, sessionId, FinalizationReporter::stageFinalizing);
    return emptyObject();
}

JSONValue RecorderService::abort(const RecorderCommand& command) {
    const std::shared_ptr<RecordingCapturing> capture = monitor_.liveCapture(command);
    {
        MutexLock lock(monitor_.mutex);
        finalizations_.cancelLocked(monitor_);
    }
    capture->abort();
    bool stopCameraPreview = false;
    std::optional<std::string> sessionId;
    {
        MutexLock lock(monitor_.mutex);
        stopCameraPreview = monitor_.releaseCaptureLocked();
        sessionId = monitor_.session.sessionId;
    }
    if (stopCameraPreview && cameraHub_) {
        cameraHub_->stopPreview();
    }
    // The folder is discarded only after the capture has been aborted and released, so that the
    // capture is no longer writing into it.
    if (sessionId && artifactStore_) {
        artifactStore_->clearLive(*sessionId);
        artifactStore_->discard(*sessionId);
    }
    MutexLock lock(monitor_.mutex);
    monitor_.resetSessionLocked();
    return emptyObject();
}

void RecorderService::shutdown() {
    {
        // Released before the jobs are joined, so a command or a disk-full report that waits for
        // this lock is not also held up by the join.
        MutexLock commandGuard(commandMutex_);
        performShutdown();
    }
    // The jobs were cancelled above; here their exports are stopped at their next packet and
    // their threads joined.
    finalizations_.shutdown();
}

// The caller holds the command lock. Both the shutdown command and shutdown() come through here,
// and the flag makes the second arrival return at once.
void RecorderService::performShutdown() {
    {
        MutexLock lock(monitor_.mutex);
        if (std::exchange(shutDown_, true)) {
            return;
        }
    }
    microphonePreview_->shutdown();
    std::shared_ptr<RecordingCapturing> capture;
    std::optional<std::string> sessionId;
    {
        MutexLock lock(monitor_.mutex);
        finalizations_.cancelLocked(monitor_);
        // A live recording is copied out and closed below without the lock. With nothing to close,
        // the state goes straight to idle.
        if (monitor_.capture && monitor_.session.sessionId) {
            capture = monitor_.capture;
            sessionId = monitor_.session.sessionId;
            monitor_.session.state = RecordingState::finalizing;
        } else {
            monitor_.releaseCaptureLocked();
            monitor_.session.state = RecordingState::idle;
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
        // Marked only when finishing threw. After a clean finish the manifest stays as the capture
        // left it.
        if (!finished) {
            try {
                artifactStore_->markRecoverableFailure(*sessionId);
            } catch (...) {
                // Nothing more can be done for the session while shutting down.
            }
        }
    }
    MutexLock lock(monitor_.mutex);
    monitor_.releaseCaptureLocked();
    if (!finished) {
        monitor_.session.state = RecordingState::failed;
    }
}

JSONValue RecorderService::snapshotValue() {
    // Everything is read under one hold of the lock, so lastSequence belongs to the state beside
    // it: an event with a higher number came after this snapshot. Fields without a value are left
    // out, not sent as null.
    MutexLock lock(monitor_.mutex);
    JSONValue::Object value;
    value["state"] = std::string(rawValue(monitor_.session.state));
    value["lastSequence"] = monitor_.events.sessionSequence();
    value["elapsedMilliseconds"] = monitor_.session.elapsedMilliseconds;
    if (monitor_.session.sessionId) {
        value["sessionId"] = *monitor_.session.sessionId;
    }
    if (monitor_.session.startedAt) {
        value["startedAt"] = formatIso8601(*monitor_.session.startedAt, Iso8601Form::milliseconds);
    }
    if (monitor_.session.outputPath) {
        value["outputPath"] = *monitor_.session.outputPath;
    }
    return JSONValue(std::move(value));
}

// MARK: - Previews

JSONValue RecorderService::startCameraPreview(const RecorderCommand& command,
                                              std::optional<RecorderResult>& directResult) {
    if (!cameraHub_) {
        directResult = directFailure(command, Code::unsupportedCommand);
        return JSONValue();
    }
    return previews_.startCamera(command);
}

// MARK: - Collaborator events

void RecorderService::handleCaptureEvent(const RecordingCaptureEvent& event,
                                         const std::string& originSessionId) {
    // Handled before the monitor's lock is taken, because this path needs the command lock first;
    // the opposite order could deadlock with a running command. It waits for that command, so a
    // capture must not report a full disk from inside a call that a command is making.
    if (event.kind() == RecordingCaptureEvent::Kind::diskFull) {
        stopAfterDiskFull(originSessionId);
        return;
    }
    MutexLock lock(monitor_.mutex);
    CollaboratorEventReporter::captureEventLocked(monitor_, event, originSessionId);
}

void RecorderService::stopAfterDiskFull(const std::string& originSessionId) {
    // As a command would: a host's command that runs meanwhile (its own stop among them) finishes
    // first, and the one that follows finds the recording ended.
    MutexLock commandGuard(commandMutex_);
    std::shared_ptr<RecordingCapturing> capture;
    {
        MutexLock lock(monitor_.mutex);
        // Checked after the wait for the command lock. By then the host's stop may have released
        // the capture, or a new recording may have begun under another id, and neither may be
        // failed by this late report.
        if (shutDown_ || !monitor_.capture || !monitor_.session.holds(originSessionId)) {
            return;
        }
        capture = monitor_.capture;
        // The host hears of it before the files are closed, which takes a moment; its next
        // command waits for that.
        monitor_.session.state = RecordingState::failed;
        RecorderEvent fields{.event = RecorderEventName::recordingFailed};
        fields.sessionId = originSessionId;
        // The error passes through the same mapping as a thrown command failure, so the event
        // carries the code that a command would have returned for a full disk.
        fields.error =
            commandFailure(std::make_exception_ptr(CaptureControllerError::diskFull())).error;
        monitor_.events.emitSessionEvent(std::move(fields));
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
    // Cleared after the marking, so a session that is no longer live already carries its
    // recoverable state if the marking succeeded.
    artifactStore_->clearLive(originSessionId);
    bool stopCameraPreview = false;
    {
        MutexLock lock(monitor_.mutex);
        stopCameraPreview = monitor_.releaseCaptureLocked();
    }
    if (stopCameraPreview && cameraHub_) {
        cameraHub_->stopPreview();
    }
}

void RecorderService::handleCameraHubEvent(const CameraHubEvent& event) {
    if (event.kind == CameraHubEvent::Kind::deviceLost) {
        handleRecordedCameraLost();
        return;
    }
    MutexLock lock(monitor_.mutex);
    CollaboratorEventReporter::cameraHubEventLocked(monitor_, event);
}

void RecorderService::handleRecordedCameraLost() {
    std::shared_ptr<RecordingCapturing> capture;
    std::string sessionId;
    {
        MutexLock lock(monitor_.mutex);
        // Losing a camera matters here only when the recording is of the camera. During a screen
        // recording the report ends at this point.
        if (!monitor_.session.sessionId || !monitor_.capture || !monitor_.captureIsCamera) {
            return;
        }
        capture = monitor_.capture;
        sessionId = *monitor_.session.sessionId;
    }
    // The recording is told first, without the lock (it waits for its writers): what the camera
    // gave reaches the file system before the host hears that it ended, as a screen recording's
    // does, so that a host that ends the process then loses none of it.
    capture->sourceEnded();
    MutexLock lock(monitor_.mutex);
    // Stopped or replaced meanwhile: its end is no longer news.
    if (monitor_.capture == capture) {
        // The lost camera is reported as an ordinary end of source, through the same reporter as
        // the captures' own events.
        CollaboratorEventReporter::captureEventLocked(
            monitor_, RecordingCaptureEvent::sourceEnded(), sessionId);
    }
}

void RecorderService::handleMicrophonePreviewEvent(const MicrophonePreviewEvent& event) {
    MutexLock lock(monitor_.mutex);
    CollaboratorEventReporter::microphonePreviewEventLocked(monitor_, event);
}

// MARK: - Background finalisation and recovery

void RecorderService::waitForFinalizations() {
    // The jobs take the monitor's lock to report, so holding it during this wait would keep them
    // from ending.
    finalizations_.waitForAll();
}

// This and the two recovery commands below are reached through handle() and so run under the
// command lock; none of them can overlap a start, a stop or the closing after a full disk.
JSONValue RecorderService::retryFinalization(const RecorderCommand& command) {
    return recovery_.retryFinalization(command);
}

JSONValue RecorderService::listRecovery() {
    return recovery_.list();
}

JSONValue RecorderService::deleteRecovery(const RecorderCommand& command) {
    return recovery_.discard(command);
}

} // namespace wexi
