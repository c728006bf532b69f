#include "WexiRecorderMac/WexiRecorderMac.hpp"

#include "Platform/Base/ExceptionDescription.hpp"
#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Base/ResidentMemory.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Camera/CameraCaptureController.hpp"
#include "RecorderMacCore/Camera/CameraDeviceCatalog.hpp"
#include "RecorderMacCore/Camera/CameraHub.hpp"
#include "RecorderMacCore/Capture/CaptureController.hpp"
#include "RecorderMacCore/Catalog/CaptureSourceCatalog.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizer.hpp"
#include "RecorderMacCore/Permissions/SystemPermissionProvider.hpp"
#include "RecorderMacCore/Service/RecorderService.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"
#include "RecorderProtocol/RecorderHello.hpp"
#include "WexiRecorderMac/EventWriter.hpp"
#include "WexiRecorderMac/MainThreadLoop.hpp"
#include "WexiRecorderMac/PulseAudioDevices.hpp"
#include "WexiRecorderMac/SoundServerCapture.hpp"
#include "WexiRecorderMac/StandardInputReader.hpp"
#include "WexiRecorderMac/X11ClickEventMonitor.hpp"
#include "WexiRecorderMac/X11ScreenCapture.hpp"
#include "WexiRecorderMac/X11SourceLoader.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

extern char** environ;

namespace wexi::WexiRecorderMac {

namespace {

constexpr std::string_view helperVersion = "0.1.9";
// A command line at least this long leaves memory worth handing back to the system once answered.
constexpr std::size_t largeCommandLineBytes = std::size_t{1} << 20;

RecorderArchitecture buildArchitecture() {
#if defined(__aarch64__)
    return RecorderArchitecture::arm64;
#else
    return RecorderArchitecture::x64;
#endif
}

RecorderHello makeHello() {
    RecorderCapabilities capabilities;
    capabilities.displayCapture = true;
    capabilities.regionCapture = true;
    capabilities.systemAudio = true;
    capabilities.microphone = true;
    capabilities.microphoneSwitching = true;
    capabilities.pauseResume = true;
    capabilities.cameraBubbleInclusion = true;
    capabilities.cameraCapture = true;
    capabilities.systemCameraEffects = true;
    capabilities.overlayExclusion = OverlayExclusionCapability::sourceFilter;
    capabilities.systemAudioScope = SystemAudioScope::system;
    capabilities.cursorCapture = true;
    capabilities.clickEffects = true;
    capabilities.recovery = true;
    capabilities.screenCapturePermissionRequired = true;
    capabilities.liveMarkup = true;
    capabilities.liveMarkupEmbedding = {LiveMarkupEmbedding::capturedOverlay,
                                        LiveMarkupEmbedding::capturedOverlay};
    RecorderHello hello;
    hello.helperVersion = std::string(helperVersion);
    hello.platform = RecorderPlatform::macos;
    hello.architecture = buildArchitecture();
    hello.capabilities = capabilities;
    return hello;
}

SessionArtifactStore::Environment processEnvironment() {
    SessionArtifactStore::Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos) {
            environment.emplace(std::string(text.substr(0, equals)),
                                std::string(text.substr(equals + 1)));
        }
    }
    return environment;
}

// Writes a result; a failure is reported like a line that did not decode. True when written.
bool writeResult(EventWriter& writer, const RecorderResult& result) {
    try {
        writer.write(result.encode());
        return true;
    } catch (...) {
        writeDiagnostic("invalid command: " + describeException(std::current_exception()));
        return false;
    }
}

// Answers one command line; false when the host asked to end the session.
bool answerLine(RecorderService& service, EventWriter& writer, const std::string& text) {
    RecorderCommand command;
    try {
        command = RecorderCommand::decodeLine(text);
    } catch (...) {
        writeDiagnostic("invalid command: " + describeException(std::current_exception()));
        return true;
    }
    const bool written = writeResult(writer, service.handle(command));
    // Whatever the answer, the host asked to end the session; an answer that could not be
    // written leaves the session reading on, as it does for every command.
    return !(written && command.command.named() == RecorderCommandName::Named::applicationShutdown);
}

// Answers the host's command lines until standard input ends, the host asks to shut down, or
// `endRequest` becomes readable.
void readCommands(RecorderService& service, EventWriter& writer, int endRequest) {
    StandardInputReader input(STDIN_FILENO, maximumJSONLineBytes, endRequest);
    for (;;) {
        std::optional<StandardInputReader::Line> line = input.next();
        if (!line) {
            break;
        }
        if (line->tooLong) {
            writeDiagnostic("invalid command: The line is longer than " +
                            std::to_string(maximumJSONLineBytes) + " bytes.");
            continue;
        }
        const bool large = line->text.size() >= largeCommandLineBytes;
        const bool goOn = answerLine(service, writer, line->text);
        line.reset();
        if (large) {
            // Decoding a large line (a markup batch of whole scenes runs to tens of megabytes)
            // takes many times its size in small blocks, which the allocator keeps once they
            // are freed: hand them back, or the recorder stays that large for good.
            releaseFreedHeapMemory();
        }
        if (!goOn) {
            break;
        }
    }
}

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

void runStdioSession(MainThreadLoop& mainLoop, const CameraComposition& cameras,
                     const std::vector<std::string>& arguments, int endRequest) {
    const auto writer = std::make_shared<EventWriter>(STDOUT_FILENO);

    std::shared_ptr<SessionArtifactStore> store;
    try {
        store = SessionArtifactStore::live(processEnvironment());
    } catch (...) {
        writeDiagnostic("session store unavailable: " +
                        describeException(std::current_exception()));
        return;
    }

    const std::shared_ptr<CameraBackend> cameraBackend = cameras.makeBackend(arguments);
    CameraHubCollaborators hubCollaborators;
    hubCollaborators.backend = cameraBackend;
    hubCollaborators.cameraAccessGranted = cameras.accessGranted;
    const auto cameraHub = CameraHub::create(std::move(hubCollaborators));
    const auto permissions = std::make_shared<SystemPermissionProvider>();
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
        writer->write(makeHello().encode());
    } catch (...) {
        writeDiagnostic("failed to write hello: " + describeException(std::current_exception()));
        return;
    }

    try {
        readCommands(*service, *writer, endRequest);
    } catch (...) {
        // Out of memory, say: the session ends, but a recording in progress is still closed
        // below so that recovery offers it, instead of the process ending mid-write.
        writeDiagnostic("session ended: " + describeException(std::current_exception()));
    }
    // However the loop ended: the service's shutdown runs here unless the shutdown command
    // already ran it, and never twice; either way the background finalisations stop and their
    // threads are joined before the session ends.
    service->shutdown();
}

// Hosts and desktops end their children with SIGTERM, SIGINT or SIGHUP; each must end the
// session as the end of input does, so that a recording in progress is finished, not cut. The
// signals are blocked here, before any thread starts, so that every thread (the libraries' too)
// inherits the mask and none is ever interrupted by them; they wait on the descriptor instead,
// which becomes readable once one of them arrives and stays so. When no descriptor can be had
// the signals keep their default action.
posix::UniqueFd receiveEndingSignals() {
    sigset_t endings;
    sigemptyset(&endings);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&endings, signal);
    }
    if (::pthread_sigmask(SIG_BLOCK, &endings, nullptr) != 0) {
        return {};
    }
    posix::UniqueFd descriptor(::signalfd(-1, &endings, SFD_CLOEXEC));
    if (!descriptor) {
        writeDiagnostic("ending signals are not handled: " + std::string(std::strerror(errno)));
        ::pthread_sigmask(SIG_UNBLOCK, &endings, nullptr);
    }
    return descriptor;
}

} // namespace

void writeDiagnostic(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    try {
        posix::writeAll(STDERR_FILENO, line, "standard error");
    } catch (const std::system_error&) {
        // Nowhere left to report that the report could not be written.
    }
}

int main(int argc, char** argv, const CameraComposition& cameras) {
    bool stdio = false;
    std::vector<std::string> arguments;
    for (int index = 0; index < argc; ++index) {
        if (argv[index]) {
            arguments.emplace_back(argv[index]);
            stdio = stdio || arguments.back() == "--stdio";
        }
    }
    if (!stdio) {
        writeDiagnostic("--stdio is required");
        return 0;
    }
    // A host that goes away must show up as a failed write, not end the process mid-recording.
    std::signal(SIGPIPE, SIG_IGN);
    keepHeapTrimmed();
    const posix::UniqueFd endRequest = receiveEndingSignals();

    MainThreadLoop mainLoop;
    std::thread session([&mainLoop, &cameras, &arguments, &endRequest] {
        runStdioSession(mainLoop, cameras, arguments, endRequest.get());
        mainLoop.stop();
    });
    mainLoop.run();
    session.join();
    return 0;
}

} // namespace wexi::WexiRecorderMac
