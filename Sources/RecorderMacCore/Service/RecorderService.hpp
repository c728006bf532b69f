#pragma once

#include "Platform/Base/WallClock.hpp"
#include "RecorderMacCore/Camera/CameraDeviceHubbing.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCataloging.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewing.hpp"
#include "RecorderMacCore/Permissions/PermissionRequesting.hpp"
#include "RecorderMacCore/Permissions/PermissionStatusProviding.hpp"
#include "RecorderMacCore/Capture/RecordingCapturing.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizing.hpp"
#include "RecorderProtocol/JSONValue.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"
#include "RecorderProtocol/RecorderEvent.hpp"
#include "RecorderProtocol/RecorderResult.hpp"
#include "RecorderProtocol/RecorderStableError.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wexi {

class SessionArtifactStore;
struct RecoverableSession;

// The recorder's one command handler: it checks and dispatches every command of the host, keeps
// the state of the current recording, runs finalisation in the background, turns what the
// captures, the camera hub and the microphone preview report into numbered events, and maps
// every failure to a stable error code.
//
// A monitor: one mutex guards every field and is never held while a collaborator is called
// (what a call needs is copied out, the lock released, the call made, the lock taken again and
// the fields read afresh). The one call made under the lock is the event sink, a leaf that
// writes a line and calls nothing back; numbering, stamping and writing an event all happen
// under the lock, so event lines leave in sequence order. Commands are run one at a time (a
// second lock, held for a whole command, never taken by the event paths), so the captures',
// hub's and preview's events and the finalisation jobs are handled while a command waits on a
// collaborator.
class RecorderService : public std::enable_shared_from_this<RecorderService> {
public:
    // Where every event goes. Called under the service's lock; must not call the service and
    // must not throw (the standard-input host reports its own write failures).
    using EventSink = std::function<void(const RecorderEvent&)>;
    using CaptureFactory = std::function<std::shared_ptr<RecordingCapturing>(
        const std::shared_ptr<SessionArtifactStore>& store)>;
    using CameraCaptureFactory = std::function<std::shared_ptr<RecordingCapturing>(
        const std::shared_ptr<SessionArtifactStore>& store,
        const std::shared_ptr<CameraDeviceHubbing>& hub)>;

    // The collaborators, in the order the service is given them. cameraHub, artifactStore and
    // finalizer may be null; the others are required. Nothing is called here.
    static std::shared_ptr<RecorderService>
    create(std::shared_ptr<PermissionStatusProviding> permissionStatusProvider,
           std::shared_ptr<PermissionRequesting> permissionRequester,
           std::shared_ptr<CaptureSourceCataloging> sourceCatalog,
           std::shared_ptr<MicrophonePreviewing> microphonePreview,
           std::shared_ptr<CameraDeviceHubbing> cameraHub,
           std::shared_ptr<SessionArtifactStore> artifactStore, CaptureFactory captureFactory,
           CameraCaptureFactory cameraCaptureFactory, EventSink eventSink,
           std::shared_ptr<SessionFinalizing> finalizer = nullptr,
           WallClock clock = systemWallClock());

    ~RecorderService();
    RecorderService(const RecorderService&) = delete;
    RecorderService& operator=(const RecorderService&) = delete;

    // Answers one command with exactly one result; never throws. Events that the command emits
    // have been handed to the sink before it returns.
    RecorderResult handle(const RecorderCommand& command);

    // Ends the microphone preview, cancels the background finalisation and finishes a
    // recording in progress without finalising it, so that recovery lists it. Runs once: later
    // calls, and "application.shutdown" after it, do nothing more.
    void shutdown();

    // Waits until every background finalisation has ended (cancelled ones included). The
    // service's lock is not held while waiting.
    void waitForFinalizations();

private:
    struct FinalizationJob;

    RecorderService(std::shared_ptr<PermissionStatusProviding> permissionStatusProvider,
                    std::shared_ptr<PermissionRequesting> permissionRequester,
                    std::shared_ptr<CaptureSourceCataloging> sourceCatalog,
                    std::shared_ptr<MicrophonePreviewing> microphonePreview,
                    std::shared_ptr<CameraDeviceHubbing> cameraHub,
                    std::shared_ptr<SessionArtifactStore> artifactStore,
                    CaptureFactory captureFactory, CameraCaptureFactory cameraCaptureFactory,
                    EventSink eventSink, std::shared_ptr<SessionFinalizing> finalizer,
                    WallClock clock);

    // Dispatch and the commands; each returns the success value or throws.
    JSONValue dispatch(const RecorderCommand& command, std::optional<RecorderResult>& directResult);
    void installSinksOnce();
    JSONValue requestPermission(const RecorderCommand& command,
                                std::optional<RecorderResult>& directResult);
    JSONValue listSources(const RecorderCommand& command);
    JSONValue showCameraSystemEffects(const RecorderCommand& command,
                                      std::optional<RecorderResult>& directResult);
    JSONValue start(const RecorderCommand& command);
    JSONValue pauseOrResume(const RecorderCommand& command, bool pause);
    JSONValue stop(const RecorderCommand& command);
    JSONValue abort(const RecorderCommand& command);
    void performShutdown();
    JSONValue snapshotValue();

    JSONValue updateOverlays(const RecorderCommand& command);
    JSONValue applyMarkup(const RecorderCommand& command);
    JSONValue captureMarkupBarrier(const RecorderCommand& command);
    JSONValue setMicrophoneEnabled(const RecorderCommand& command);
    JSONValue selectMicrophone(const RecorderCommand& command);

    JSONValue startMicrophonePreview(const RecorderCommand& command);
    JSONValue stopMicrophonePreview();
    JSONValue startCameraPreview(const RecorderCommand& command,
                                 std::optional<RecorderResult>& directResult);
    JSONValue stopCameraPreview();

    JSONValue retryFinalization(const RecorderCommand& command);
    JSONValue listRecovery();
    JSONValue deleteRecovery(const RecorderCommand& command);

    // The session check of every command that acts on the live recording: the command's
    // "sessionId" equals the current one (both absent counts as equal) and a capture is held.
    // Returns the capture; notRecording otherwise. Takes the lock.
    std::shared_ptr<RecordingCapturing> checkedCapture(const RecorderCommand& command);

    // Error mapping of a thrown command failure, with the marking of the live session.
    RecorderResult failureResult(const RecorderCommand& command, std::exception_ptr error,
                                 const std::optional<std::string>& liveSessionAtStart);

    // Events from the collaborators.
    void handleCaptureEvent(const RecordingCaptureEvent& event, const std::string& originSessionId);
    void handleCameraHubEvent(const CameraHubEvent& event);
    void handleMicrophonePreviewEvent(const MicrophonePreviewEvent& event);
    void handleCaptureEventLocked(const RecordingCaptureEvent& event,
                                  const std::string& originSessionId);

    // Background finalisation. All *Locked members run with mutex_ held.
    void emitInitialProgressLocked(const std::string& sessionId, const std::string& stage);
    void startFinalizationLocked(const std::string& sessionId, const std::string& stage);
    void cancelFinalizationLocked();
    static void runFinalizationJob(std::weak_ptr<RecorderService> service,
                                   std::shared_ptr<FinalizationJob> job);
    void reportProgress(const std::shared_ptr<FinalizationJob>& job, double value);
    void finishFinalizationJob(const std::shared_ptr<FinalizationJob>& job,
                               const std::optional<RecordingCompletion>& completion,
                               std::exception_ptr failure);
    std::int64_t nextJobSequenceLocked(FinalizationJob& job);
    JSONValue recoveryValue(const RecoverableSession& session) const;

    // Event emission; the caller holds mutex_.
    void emitSessionEventLocked(RecorderEvent fields);
    void emitApplicationEventLocked(RecorderEvent fields);
    void emitLocked(RecorderEvent event, std::int64_t sequence);
    std::string stampLocked() const;

    // Fixed at construction.
    const std::shared_ptr<PermissionStatusProviding> permissionStatusProvider_;
    const std::shared_ptr<PermissionRequesting> permissionRequester_;
    const std::shared_ptr<CaptureSourceCataloging> sourceCatalog_;
    const CaptureFactory captureFactory_;
    const std::shared_ptr<SessionArtifactStore> artifactStore_;
    const EventSink eventSink_;
    const std::shared_ptr<MicrophonePreviewing> microphonePreview_;
    const std::shared_ptr<CameraDeviceHubbing> cameraHub_;
    const CameraCaptureFactory cameraCaptureFactory_;
    const std::shared_ptr<SessionFinalizing> finalizer_;
    const WallClock clock_;

    // Held for a whole command (and for shutdown()), so that commands never overlap.
    std::mutex commandMutex_;

    // The monitor's lock and everything it guards.
    mutable std::mutex mutex_;
    bool cameraHubConfigured_ = false;
    bool cameraPreviewStopPending_ = false;
    std::shared_ptr<RecordingCapturing> capture_;
    // A camera recording taps the hub's preview: it decides "camera.preview.stop" and what a
    // lost camera means.
    bool captureIsCamera_ = false;
    std::optional<std::string> sessionId_;
    std::string state_ = "idle";
    std::int64_t sequence_ = 0;
    std::int64_t applicationSequence_ = 0;
    bool microphonePreviewConfigured_ = false;
    std::optional<WallTime> startedAt_;
    std::int64_t elapsedMilliseconds_ = 0;
    std::optional<std::string> outputPath_;
    std::optional<std::string> activeSourceId_;
    bool markupDegradedEmitted_ = false;
    // The one finalisation whose end is reported; the others in jobs_ were cancelled and run on
    // only until the store returns.
    std::shared_ptr<FinalizationJob> finalizationTask_;
    std::vector<std::shared_ptr<FinalizationJob>> jobs_;
    std::uint64_t nextJobId_ = 1;
    bool shutDown_ = false;
};

} // namespace wexi
