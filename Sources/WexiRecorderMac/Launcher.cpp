#include "WexiRecorderMac/Launcher.hpp"

#include "Platform/Base/ExceptionDescription.hpp"
#include "Platform/Base/ResidentMemory.hpp"
#include "RecorderMacCore/Artifacts/SessionRoot.hpp"
#include "WexiRecorderMac/HostSession.hpp"
#include "WexiRecorderMac/SessionLibrary.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include <dlfcn.h>
#include <unistd.h>

namespace wexi::WexiRecorderMac {

namespace {

namespace fs = std::filesystem;

// The session entry of the library beside this executable, or why it could not be had.
std::variant<SessionEntry, std::string> loadSession(std::string_view library) {
    std::error_code failure;
    const fs::path executable = fs::read_symlink("/proc/self/exe", failure);
    if (failure) {
        return "the program's own location is unknown: " + failure.message();
    }
    const fs::path path = executable.parent_path() / library;
    // Every symbol is bound now, so that whatever the library lacks is reported here, once,
    // and not as a crash in the middle of a recording. The library stays loaded for the life of
    // the process: its threads may outlive the session's return.
    void* const handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* const error = ::dlerror();
        return error ? std::string(error) : path.native() + ": cannot be loaded";
    }
    void* const entry = ::dlsym(handle, sessionEntryName);
    if (!entry) {
        return path.native() + ": no " + sessionEntryName;
    }
    return reinterpret_cast<SessionEntry>(entry);
}

// One line for whoever starts the program by hand, named as it was started.
std::string usageLine(std::string_view programPath) {
    const std::string_view name = programPath.substr(programPath.rfind('/') + 1);
    return "usage: " + std::string(name.empty() ? "wexi-recorder-macos" : name) +
           " --stdio   (a host drives the recorder over standard input and output; " +
           std::string(sessionRootEnvironmentKey) +
           " names the folder that keeps the recordings)\n";
}

// Without the recorder nothing can be done but end: the host learns why at each command.
void answerWithoutRecorder(const std::string& reason, int endRequest) {
    writeDiagnostic("recorder unavailable: " + reason);
    EventWriter writer(STDOUT_FILENO, standardOutputOptions(endRequest));
    const std::string diagnostic = "The recorder's libraries could not be loaded: " + reason;
    readCommands(
        [&diagnostic](const RecorderCommand& command) {
            if (command.command.named() == RecorderCommandName::Named::applicationShutdown) {
                return RecorderResult::success(command.requestId, command.command,
                                               JSONValue(JSONValue::Object{}));
            }
            return RecorderResult::failure(
                command.requestId, command.command,
                RecorderStableError(RecorderStableErrorCode::internalError, diagnostic));
        },
        writer, endRequest);
}

} // namespace

int launch(int argc, char** argv, std::string_view library) {
    const ProgramArguments arguments = readArguments(argc, argv);
    // A host always asks for the session; anything else is a person or a script, who must be
    // able to tell a start that failed.
    if (!arguments.stdio) {
        if (arguments.help) {
            try {
                posix::writeAll(STDOUT_FILENO,
                                usageLine(arguments.values.empty() ? std::string_view()
                                                                   : arguments.values.front()),
                                "standard output");
            } catch (const std::system_error&) {
                return EXIT_FAILURE;
            }
            return EXIT_SUCCESS;
        }
        writeDiagnostic("--stdio is required");
        return EXIT_FAILURE;
    }
    // A host that goes away must show up as a failed write, not end the process mid-recording.
    std::signal(SIGPIPE, SIG_IGN);
    keepHeapTrimmed();
    // Before the library is loaded, so that every thread of it inherits the blocked signals.
    const posix::UniqueFd endRequest = receiveEndingSignals();

    // A hello promises a session: none without a place to keep its recordings. The store
    // itself, in the library, takes the same root again.
    try {
        prepareSessionRoot(sessionRootFromEnvironment(processEnvironment()));
    } catch (...) {
        writeDiagnostic("session store unavailable: " +
                        describeException(std::current_exception()));
        return EXIT_FAILURE;
    }

    try {
        // A hello that cannot be written ends the program, which says so itself, once.
        EventWriter::Options helloOutput = standardOutputOptions(endRequest.get());
        helloOutput.report = nullptr;
        if (!EventWriter(STDOUT_FILENO, std::move(helloOutput)).write(makeHello().encode())) {
            writeDiagnostic(
                "failed to write hello: the host closed standard output or does not read it");
            return EXIT_FAILURE;
        }
    } catch (...) {
        writeDiagnostic("failed to write hello: " + describeException(std::current_exception()));
        return EXIT_FAILURE;
    }

    const auto session = loadSession(library);
    if (const auto* entry = std::get_if<SessionEntry>(&session)) {
        return (*entry)(argc, argv, endRequest.get());
    }
    // The host was answered all along, but the recorder never started.
    answerWithoutRecorder(std::get<std::string>(session), endRequest.get());
    return EXIT_FAILURE;
}

} // namespace wexi::WexiRecorderMac
