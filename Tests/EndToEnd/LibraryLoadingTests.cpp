// The program greets its host before it loads the recorder's library, and goes on without it when
// the library, or a library it needs, cannot be loaded.

#include "RecorderProcess.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderResult.hpp"
#include "RunningRecorder.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace wexi::end_to_end {
namespace {

namespace fs = std::filesystem;
using Code = RecorderStableErrorCode;

// The hello of the whole program, as a host reads it.
std::string completeProgramHello() {
    RecorderProcess process({"--stdio"}, SessionRoot().environment());
    const auto hello = process.readLine();
    process.closeInput();
    EXPECT_EQ(process.wait(), 0);
    return hello.value_or("");
}

// Drives a program that could not load what `missing` names: the hello is the whole program's,
// every command but the shutdown fails with an internal error naming `missing`, the shutdown
// ends the process with a failure status (the recorder never started), and standard error says
// once why.
void expectGreetsAndRefuses(RecorderProcess& process, const std::string& missing) {
    const auto hello = process.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, completeProgramHello());

    for (const std::string name : {"session.snapshot", "permissions.get", "sources.list",
                                   "recovery.list", "recording.start"}) {
        ASSERT_TRUE(process.writeLine(command("r-" + name, name)));
        const auto line = process.readLine(std::chrono::seconds(60));
        ASSERT_TRUE(line) << name;
        const RecorderResult result = RecorderResult::decode(parseJSONLine(*line));
        EXPECT_EQ(result.requestId, "r-" + name);
        EXPECT_EQ(result.command.rawValue(), name);
        EXPECT_FALSE(result.ok);
        ASSERT_TRUE(result.error) << *line;
        EXPECT_EQ(result.error->code, Code::internalError);
        EXPECT_NE(result.error->diagnostic.value_or("").find(missing), std::string::npos) << *line;
    }
    ASSERT_TRUE(process.writeLine(command("bye", "application.shutdown")));
    const auto line = process.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line);
    const RecorderResult shutdown = RecorderResult::decode(parseJSONLine(*line));
    EXPECT_EQ(shutdown.requestId, "bye");
    EXPECT_TRUE(shutdown.ok);
    EXPECT_EQ(process.remainingOutput(), "");
    const std::string errors = process.remainingErrors();
    EXPECT_EQ(errors.rfind("recorder unavailable: ", 0), 0u) << errors;
    EXPECT_NE(errors.find(missing), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(process.wait(), 0);
}

// The program installed without its library beside it, or with a file in its place that is no
// library: the loader's own words name the file.
TEST(LibraryLoading, WithoutItsOwnLibraryTheProgramGreetsAndRefusesEachCommand) {
    struct Case {
        const char* label;
        bool placeholder; // an empty file where the library belongs
    };
    for (const Case& c : {Case{"missing", false}, Case{"empty", true}}) {
        SCOPED_TRACE(c.label);
        const testing_support::TemporaryFolder install("install");
        const fs::path program = install.path() / "wexi-recorder-macos";
        fs::copy_file(recorderPath(), program);
        if (c.placeholder) {
            std::ofstream(install.path() / WEXI_SESSION_LIBRARY_FILE);
        }
        const SessionRoot root;
        RecorderProcess process(program.string(), {"--stdio"}, root.environment());
        expectGreetsAndRefuses(process, WEXI_SESSION_LIBRARY_FILE);
    }
}

// FFmpeg's codec library unreadable on the machine, as after a half-done upgrade: the file is
// covered by an empty one in a mount namespace of the program's own, where nothing else changes.
TEST(LibraryLoading, AMediaLibraryThatCannotBeLoadedIsNamedAtEachCommand) {
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&avcodec_version), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const fs::path codecs = fs::canonical(info.dli_fname);
    const std::string unshare = "/usr/bin/unshare";
    if (::access(unshare.c_str(), X_OK) != 0 ||
        std::system((unshare + " -rm true >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "no mount namespaces here to hide " << codecs;
    }
    const SessionRoot root;
    RecorderProcess process(unshare,
                            {"-rm", "sh", "-c",
                             R"(mount --bind /dev/null "$1" && exec "$2" --stdio)", "sh",
                             codecs.string(), recorderPath()},
                            root.environment());
    // The loader names the library by the name the recorder's library asks for.
    expectGreetsAndRefuses(process, "libavcodec.so");
}

// Commands a host sends at once, before the hello has come, wait for the recorder and are
// answered after the hello, in order, as the whole program answers them.
TEST(LibraryLoading, CommandsSentBeforeTheHelloAreAnsweredInOrderAfterIt) {
    for (const std::string& program : {recorderPath(), syntheticCameraRecorderPath()}) {
        SCOPED_TRACE(program);
        const SessionRoot root;
        RecorderProcess process(program, {"--stdio"}, root.environment());
        std::string batch;
        const std::vector<std::string> names = {"session.snapshot", "permissions.get",
                                                "recovery.list", "session.snapshot",
                                                "application.shutdown"};
        for (std::size_t index = 0; index < names.size(); ++index) {
            batch += command("early-" + std::to_string(index), names[index]) + "\n";
        }
        ASSERT_TRUE(process.write(batch));

        const auto hello = process.readLine(std::chrono::seconds(60));
        ASSERT_TRUE(hello);
        EXPECT_EQ(parseJSONLine(*hello).at("kind"), "hello");
        for (std::size_t index = 0; index < names.size(); ++index) {
            const auto line = nextLineBesidesDeviceChanges(process, std::chrono::seconds(60));
            ASSERT_TRUE(line) << index;
            const RecorderResult result = RecorderResult::decode(parseJSONLine(*line));
            EXPECT_EQ(result.requestId, "early-" + std::to_string(index));
            EXPECT_EQ(result.command.rawValue(), names[index]);
            EXPECT_TRUE(result.ok) << *line;
        }
        EXPECT_EQ(remainingOutputBesidesDeviceChanges(process), "");
        EXPECT_EQ(process.remainingErrors(), "");
        EXPECT_EQ(process.wait(), 0);
    }
}

// A host may end the program as soon as it has greeted, while the library is still loading or
// when there is none to load: the session ends as at the end of input, with nothing more said
// (and a failure status where the recorder never started).
TEST(LibraryLoading, AnEndingSignalRightAfterTheHelloEndsTheSession) {
    const testing_support::TemporaryFolder install("install");
    const fs::path bare = install.path() / "wexi-recorder-macos";
    fs::copy_file(recorderPath(), bare);
    for (const std::string& program : {recorderPath(), bare.string()}) {
        for (const int signal : {SIGTERM, SIGHUP}) {
            SCOPED_TRACE(program + " " + strsignal(signal));
            const SessionRoot root;
            RecorderProcess process(program, {"--stdio"}, root.environment());
            ASSERT_TRUE(process.readLine(std::chrono::seconds(60)));
            ASSERT_EQ(::kill(process.pid(), signal), 0);
            EXPECT_EQ(process.wait() == 0, program == recorderPath());
            EXPECT_EQ(remainingOutputBesidesDeviceChanges(process), "");
        }
    }
}

} // namespace
} // namespace wexi::end_to_end
