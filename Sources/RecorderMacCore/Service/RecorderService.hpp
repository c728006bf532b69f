#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Service/FinalizationReporter.hpp"
#include "RecorderMacCore/Service/PreviewCommands.hpp"
#include "RecorderMacCore/Service/RecorderEventEmitter.hpp"
#include "RecorderMacCore/Service/RecorderServiceCollaborators.hpp"
#include "RecorderMacCore/Service/RecorderServiceMonitor.hpp"
#include "RecorderMacCore/Service/RecordingControls.hpp"
#include "RecorderMacCore/Service/RecoveryCommands.hpp"
#include "RecorderProtocol/JSONValue.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"
#include "RecorderProtocol/RecorderResult.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace wexi {

// The recorder's one command handler: it checks and dispatches every command of the host, keeps
// the state of the current recording, starts the background finalisations, turns what the
// captures, the camera hub and the microphone preview report into events, and maps every failure
// to a stable error code. The reporting of the background finalisations and the recovery
// commands are parts of their own that share its monitor.
//
// A monitor: one mutex guards every field and is never held while a collaborator is called
// (what a call needs is copied out, the lock released, the call made, the lock taken again and
// the fields read afresh). The one call made under the lock is the event emitter's, whose sink is
// a leaf that writes a line and calls nothing back; numbering, stamping and writing an event all
// happen under the lock, so event lines leave in sequence order. Commands are run one at a time (a
// second lock, held for a whole command, never taken by the event paths), so the captures', hub's
// and preview's events and the finalisation jobs are handled while a command waits on a
// collaborator.
class RecorderService : public std::enable_shared_from_this<RecorderService> {
public:
    using EventSink = RecorderEventEmitter::EventSink;
    using CaptureFactory = RecorderServiceCollaborators::CaptureFactory;
    using CameraCaptureFactory = RecorderServiceCollaborators::CameraCaptureFactory;

    static std::shared_ptr<RecorderService> create(RecorderServiceCollaborators collaborators);

    // Shuts the finalisation jobs down (see shutdown()).
    ~RecorderService();
    RecorderService(const RecorderService&) = delete;
    RecorderService& operator=(const RecorderService&) = delete;

    // Answers one command with exactly one result; never throws. Events that the command emits
    // have been handed to the sink before it returns.
    RecorderResult handle(const RecorderCommand& command);

    // Ends the microphone preview, cancels the background finalisations and finishes a recording
    // in progress without finalising it, so that recovery lists it; "application.shutdown" does
    // the same. Then stops the finalisations' exports early and joins their threads, so it never
    // waits for a whole export. Later calls only wait for the jobs.
    void shutdown();

    // Waits until every background finalisation has ended (cancelled ones included). The
    // service's lock is not held while waiting.
    void waitForFinalizations();

private:
    explicit RecorderService(RecorderServiceCollaborators collaborators);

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

    JSONValue startCameraPreview(const RecorderCommand& command,
                                 std::optional<RecorderResult>& directResult);

    JSONValue retryFinalization(const RecorderCommand& command);
    JSONValue listRecovery();
    JSONValue deleteRecovery(const RecorderCommand& command);

    // The failure result of a thrown command failure, with the marking of the live session.
    RecorderResult failureResult(const RecorderCommand& command, std::exception_ptr error,
                                 const std::optional<std::string>& liveSessionAtStart);

    // Events from the collaborators.
    void handleCaptureEvent(const RecordingCaptureEvent& event, const std::string& originSessionId);
    // Ends the recording whose disk filled as a failure, at once and without the host's stop:
    // its files are closed with what they hold and the session is left recoverable.
    void stopAfterDiskFull(const std::string& originSessionId)
        WEXI_EXCLUDES(commandMutex_, monitor_.mutex);
    void handleCameraHubEvent(const CameraHubEvent& event) WEXI_EXCLUDES(monitor_.mutex);
    // The camera that the live recording records was lost: the recording hands off what it
    // holds, then the host hears that the source ended.
    void handleRecordedCameraLost() WEXI_EXCLUDES(monitor_.mutex);
    void handleMicrophonePreviewEvent(const MicrophonePreviewEvent& event);

    // Fixed at construction.
    const std::shared_ptr<PermissionStatusProviding> permissionStatusProvider_;
    const std::shared_ptr<PermissionRequesting> permissionRequester_;
    const std::shared_ptr<CaptureSourceCataloging> sourceCatalog_;
    const std::shared_ptr<MicrophonePreviewing> microphonePreview_;
    const std::shared_ptr<CameraDeviceHubbing> cameraHub_;
    const std::shared_ptr<SessionArtifactStore> artifactStore_;
    const RecorderServiceCollaborators::CaptureFactory captureFactory_;
    const RecorderServiceCollaborators::CameraCaptureFactory cameraCaptureFactory_;
    const WallClock clock_;

    // Held for a whole command (and for shutdown()), so that commands never overlap.
    Mutex commandMutex_;

    // The monitor: its lock and the state the service shares with its parts.
    RecorderServiceMonitor monitor_;
    bool cameraHubConfigured_ WEXI_GUARDED_BY(monitor_.mutex) = false;
    bool microphonePreviewConfigured_ WEXI_GUARDED_BY(monitor_.mutex) = false;
    bool shutDown_ WEXI_GUARDED_BY(monitor_.mutex) = false;

    // Its jobs report into the monitor; they are shut down before it goes.
    FinalizationReporter finalizations_;
    RecoveryCommands recovery_;
    PreviewCommands previews_;
    RecordingControls controls_;
};

} // namespace wexi
