#include "WexiRecorderMac/HostSession.hpp"

#include "Platform/Base/ExceptionDescription.hpp"
#include "Platform/Base/ResidentMemory.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "WexiRecorderMac/StandardInputReader.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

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

// Writes a result; a result that cannot be encoded or written is reported like a line that did
// not decode. An output that the writer gave up has been reported by the writer, once.
void writeResult(EventWriter& writer, const RecorderResult& result) {
    try {
        writer.write(result.encode());
    } catch (...) {
        writeDiagnostic("invalid command: " + describeException(std::current_exception()));
    }
}

// Answers one command line; false when the host asked to end the session.
bool answerLine(const std::function<RecorderResult(const RecorderCommand&)>& handle,
                EventWriter& writer, const std::string& text) {
    RecorderCommand command;
    try {
        command = RecorderCommand::decodeLine(text);
    } catch (...) {
        writeDiagnostic("invalid command: " + describeException(std::current_exception()));
        return true;
    }
    // Whatever the answer, and whether or not the host still reads it, the host asked to end
    // the session: the shutdown goes ahead, and nothing the output does may hold it up.
    const bool ending = command.command.named() == RecorderCommandName::Named::applicationShutdown;
    if (ending) {
        writer.beginShutdown();
    }
    writeResult(writer, handle(command));
    return !ending;
}

} // namespace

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

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> environment;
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

void writeDiagnostic(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    try {
        posix::writeAll(STDERR_FILENO, line, "standard error");
    } catch (const std::system_error&) {
        // Nowhere left to report that the report could not be written.
    }
}

ProgramArguments readArguments(int argc, char** argv) {
    ProgramArguments arguments;
    for (int index = 0; index < argc; ++index) {
        if (argv[index]) {
            arguments.values.emplace_back(argv[index]);
            arguments.stdio = arguments.stdio || arguments.values.back() == "--stdio";
            arguments.help = arguments.help || arguments.values.back() == "--help";
        }
    }
    return arguments;
}

// The signals are blocked before any thread starts, so that every thread (the libraries' too)
// inherits the mask and none is ever interrupted by them; they wait on the descriptor instead,
// which becomes readable once one of them arrives and stays so.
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

void readCommands(const std::function<RecorderResult(const RecorderCommand&)>& handle,
                  EventWriter& writer, int endRequest) {
    // However the loop ends (the input ended, the process was asked to end, it failed): what
    // follows, the service's shutdown with its last events, must not wait for a host that no
    // longer reads.
    struct ShutdownOnExit {
        EventWriter& writer;
        ~ShutdownOnExit() { writer.beginShutdown(); }
    } shutdownOnExit{writer};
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
        const bool goOn = answerLine(handle, writer, line->text);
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

EventWriter::Options standardOutputOptions(int endRequest) {
    EventWriter::Options options;
    options.endRequest = endRequest;
    options.input = STDIN_FILENO;
    options.report = [](std::string_view why) { writeDiagnostic(why); };
    return options;
}

} // namespace wexi::WexiRecorderMac
