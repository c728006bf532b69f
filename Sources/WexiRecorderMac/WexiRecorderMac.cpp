#include "WexiRecorderMac/WexiRecorderMac.hpp"

#include "Platform/Base/ExceptionDescription.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Camera/CameraCaptureController.hpp"
#include "RecorderMacCore/Camera/CameraDeviceCatalog.hpp"
#include "RecorderMacCore/Camera/CameraHub.hpp"
#include "RecorderMacCore/Capture/CaptureController.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalog.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizer.hpp"
#include "RecorderMacCore/Permissions/SystemPermissionProvider.hpp"
#include "RecorderMacCore/Service/RecorderService.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"
#include "WexiRecorderMac/Devices/LinuxPermissionProbing.hpp"
#include "WexiRecorderMac/Devices/PulseAudioDevices.hpp"
#include "WexiRecorderMac/Devices/SoundServerCapture.hpp"
#include "WexiRecorderMac/Devices/X11ClickEventMonitor.hpp"
#include "WexiRecorderMac/Devices/X11ScreenCapture.hpp"
#include "WexiRecorderMac/Devices/X11SourceLoader.hpp"
#include "WexiRecorderMac/EventWriter.hpp"
#include "WexiRecorderMac/HostSession.hpp"
#include "WexiRecorderMac/MainThreadLoop.hpp"

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace wexi::WexiRecorderMac {

namespace {

// The screen capture of every recording: the X display's frames and clicks, PulseAudio's system
// audio and microphones, the main thread for the click monitor.
RecorderService::CaptureFactory makeScreenCaptureFactory(MainThreadLoop& mainLoop,
                                                         const PulseAudio& audio) {
    const auto screen = std::make_shared<X11ScreenCapture>("", makeSystemAudioStreamFactory(audio));
    return [screen, &mainLoop, microphones = makeMicrophoneCaptureFactory(audio),
            devices = audio.deviceNotifications](const std::shared_ptr<SessionArtifactStore>& store)
               -> std::shared_ptr<RecordingCapturing> {
        CaptureControllerCollaborators collaborators;
        collaborators.artifactStore = store;
        collaborators.screenCapture = screen;
        collaborators.makeMicrophoneCapture = microphones;
        collaborators.deviceNotifications = devices;
        collaborators.makeCursorClickEventMonitor = [] {
            return std::make_shared<X11ClickEventMonitor>("");
        };
        collaborators.runOnMainThread = [&mainLoop](const std::function<void()>& work) {
            mainLoop.runAndWait(work);
        };
        // Off only to measure what the mix made while recording costs and saves.
        const char* premix = std::getenv("WEXI_AUDIO_PREMIX");
        collaborators.premixAudio = premix == nullptr || std::string_view(premix) != "off";
        return CaptureController::create(std::move(collaborators));
    };
}

// The camera recording of every camera recording: the hub's preview, PulseAudio's microphones.
RecorderService::CameraCaptureFactory makeCameraCaptureFactory(const PulseAudio& audio) {
    return [microphones = makeMicrophoneCaptureFactory(audio),
            devices = audio.deviceNotifications](const std::shared_ptr<SessionArtifactStore>& store,
                                                 const std::shared_ptr<CameraDeviceHubbing>& hub)
               -> std::shared_ptr<RecordingCapturing> {
        CameraCaptureControllerCollaborators collaborators;
        collaborators.artifactStore = store;
        collaborators.hub = hub;
        collaborators.makeMicrophoneCapture = microphones;
        collaborators.deviceNotifications = devices;
        return CameraCaptureController::create(std::move(collaborators));
    };
}

// False when the session could not be had.
bool runStdioSession(MainThreadLoop& mainLoop, const CameraComposition& cameras,
                     const std::vector<std::string>& arguments, int endRequest) {
    const auto writer =
        std::make_shared<EventWriter>(STDOUT_FILENO, standardOutputOptions(endRequest));

    std::shared_ptr<SessionArtifactStore> store;
    try {
        store = SessionArtifactStore::live(processEnvironment());
    } catch (...) {
        writeDiagnostic("session store unavailable: " +
                        describeException(std::current_exception()));
        return false;
    }

    const std::shared_ptr<CameraBackend> cameraBackend = cameras.makeBackend(arguments);
    CameraHubCollaborators hubCollaborators;
    hubCollaborators.backend = cameraBackend;
    hubCollaborators.cameraAccessGranted = cameras.accessGranted;
    const auto cameraHub = CameraHub::create(std::move(hubCollaborators));
    const auto permissions =
        std::make_shared<SystemPermissionProvider>(std::make_shared<LinuxPermissionProbing>());
    const PulseAudio audio = PulseAudio::make();
    const auto microphonePreview = makeMicrophonePreview(audio);
    // The host is this process's parent: its own windows are never offered as sources.
    const auto sourceCatalog = std::make_shared<CaptureSourceCatalog>(
        static_cast<std::int32_t>(::getppid()),
        std::make_shared<X11SourceLoader>("", microphoneLister(audio)),
        CaptureSourceCatalog::TokenGenerator{},
        std::make_shared<CameraDeviceCatalog>(cameraBackend));
    const auto service = RecorderService::create({
        .permissionStatusProvider = permissions,
        .permissionRequester = permissions,
        .sourceCatalog = sourceCatalog,
        .microphonePreview = microphonePreview,
        .captureFactory = makeScreenCaptureFactory(mainLoop, audio),
        .cameraCaptureFactory = makeCameraCaptureFactory(audio),
        .eventSink =
            [writer](const RecorderEvent& event) {
                try {
                    writer->write(event.encode());
                } catch (...) {
                    writeDiagnostic("failed to write event: " +
                                    describeException(std::current_exception()));
                }
            },
        .cameraHub = cameraHub,
        .artifactStore = store,
        .finalizer = std::make_shared<SessionFinalizer>(store),
    });

    try {
        readCommands(
            [&service](const RecorderCommand& command) { return service->handle(command); },
            *writer, endRequest);
    } catch (...) {
        // Out of memory, say: the session ends, but a recording in progress is still closed
        // below so that recovery offers it, instead of the process ending mid-write.
        writeDiagnostic("session ended: " + describeException(std::current_exception()));
    }
    // However the loop ended: the service's shutdown runs here unless the shutdown command
    // already ran it, and never twice; either way the background finalisations stop and their
    // threads are joined before the session ends.
    service->shutdown();
    return true;
}

} // namespace

int runSession(const std::vector<std::string>& arguments, int endRequest,
               const CameraComposition& cameras) {
    MainThreadLoop mainLoop;
    bool served = false;
    std::thread session([&mainLoop, &cameras, &arguments, endRequest, &served] {
        served = runStdioSession(mainLoop, cameras, arguments, endRequest);
        mainLoop.stop();
    });
    mainLoop.run();
    session.join();
    return served ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace wexi::WexiRecorderMac
