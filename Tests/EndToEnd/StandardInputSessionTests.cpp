// The recorder program driven over its standard streams, as the host drives it.

#include "RecorderProcess.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderEvent.hpp"
#include "RecorderProtocol/RecorderHello.hpp"
#include "RecorderProtocol/RecorderResult.hpp"
#include "RunningRecorder.hpp"
#include "Support/TestServers.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi::end_to_end {
namespace {

namespace fs = std::filesystem;
using Code = RecorderStableErrorCode;

// Mended: every start that fails ends with a failure status, so that a script or a supervisor
// can tell it from a session that ended.
TEST(StartUp, WithoutStdioTheProgramRefusesAndExits) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {"--STDIO"}, {"-stdio"}, {"---stdio"}, {"stdio", "--stdi"}, {"-help"}}) {
        SessionRoot root;
        RecorderProcess process(arguments, root.environment());
        EXPECT_EQ(process.remainingOutput(), "");
        EXPECT_EQ(process.remainingErrors(), "--stdio is required\n");
        EXPECT_NE(process.wait(), 0);
    }
}

// "--help" alone shows how to start the program; with "--stdio" the session starts as always.
TEST(StartUp, HelpPrintsTheUsage) {
    SessionRoot root;
    RecorderProcess process({"--help"}, root.environment());
    const std::string output = process.remainingOutput();
    EXPECT_EQ(output.rfind("usage: wexi-recorder-macos --stdio", 0), 0u) << output;
    EXPECT_NE(output.find("WEXI_SESSION_ROOT"), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_EQ(process.remainingErrors(), "");
    EXPECT_EQ(process.wait(), 0);
    EXPECT_FALSE(fs::exists(root.root()));

    RunningRecorder recorder({"--help", "--stdio"});
    EXPECT_EQ(recorder.hello.helperVersion, "0.1.9");
}

// Mended: the missing root is named, after the store's own words.
TEST(StartUp, WithoutSessionRootNoHelloIsWritten) {
    struct Case {
        std::optional<std::string> root;
        const char* diagnostic;
    };
    for (const Case& c :
         {Case{std::nullopt, "pathEscapesSessionRoot: WEXI_SESSION_ROOT is not set"},
          Case{std::string(), "pathEscapesSessionRoot: WEXI_SESSION_ROOT is empty"}}) {
        RecorderProcess process({"--stdio"}, {{"WEXI_SESSION_ROOT", c.root}});
        EXPECT_EQ(process.remainingOutput(), "");
        EXPECT_EQ(process.remainingErrors(),
                  "session store unavailable: " + std::string(c.diagnostic) + "\n");
        EXPECT_NE(process.wait(), 0);
    }
}

// Mended: a root that someone else may write into could hold sessions planted by another user,
// which the recorder would list, finalise and rewrite as its own user. Such a root is refused
// before the hello, naming it and why; a group of the user's own (the user's name, no other
// member), which a umask of 002 leaves writable, is no one else.
TEST(StartUp, ARootThatAnotherUserMayWriteIntoIsRefused) {
    struct Case {
        const char* name;
        mode_t mode;
        std::optional<uid_t> owner;
        std::optional<gid_t> group;
        const char* reason; // none: the root is taken
    };
    constexpr uid_t nobody = 65534;
    constexpr gid_t nogroup = 65534;
    const bool privileged = ::geteuid() == 0;
    const std::vector<Case> cases = {
        {"writable by all", 0777, {}, {}, "is writable by other users"},
        {"writable by all, sticky", 01777, {}, {}, "is writable by other users"},
        {"writable by others alone", 0702, {}, {}, "is writable by other users"},
        {"readable by all", 0755, {}, {}, nullptr},
        {"another user's", 0700, nobody, {}, "belongs to another user (uid 65534)"},
        {"writable by a shared group", 0770, {}, nogroup, "is writable by its group (gid 65534)"},
        // root's own group, which holds no other user here.
        {"writable by the user's own group", 0770, {}, gid_t{0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.owner || c.group) && !privileged) {
            continue; // only root hands a folder to another user or group
        }
        SessionRoot root;
        fs::create_directories(root.root());
        if (c.owner || c.group) {
            ASSERT_EQ(::chown(root.root().c_str(), c.owner.value_or(static_cast<uid_t>(-1)),
                              c.group.value_or(static_cast<gid_t>(-1))),
                      0);
        }
        ASSERT_EQ(::chmod(root.root().c_str(), c.mode), 0);
        RecorderProcess process({"--stdio"}, root.environment());
        if (c.reason) {
            process.closeInput();
            EXPECT_EQ(process.remainingOutput(), "");
            EXPECT_EQ(process.remainingErrors(), "session store unavailable: session root \"" +
                                                     fs::canonical(root.root()).string() + "\" " +
                                                     c.reason + "\n");
            EXPECT_NE(process.wait(), 0);
        } else {
            const auto hello = process.readLine();
            ASSERT_TRUE(hello);
            EXPECT_EQ(parseJSONLine(*hello).at("kind"), "hello");
        }
    }
}

TEST(StartUp, AHelloThatCannotBeWrittenEndsTheSession) {
    SessionRoot root;
    RecorderProcess process(recorderPath(), {"--stdio"}, root.environment(), "/dev/full");
    process.writeLine(command("ignored", "session.snapshot"));
    const std::string errors = process.remainingErrors();
    EXPECT_EQ(errors.rfind("failed to write hello: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(process.wait(), 0);
}

TEST(StartUp, HelloComesFirstWithTheFixedCapabilities) {
    RunningRecorder recorder({"first", "--stdio", "last"});
    const RecorderHello& hello = recorder.hello;
    EXPECT_EQ(hello.kind, "hello");
    EXPECT_EQ(hello.protocolVersion, 2);
    EXPECT_EQ(hello.helperVersion, "0.1.9");
    EXPECT_EQ(hello.platform, RecorderPlatform::macos);
#if defined(__aarch64__)
    EXPECT_EQ(hello.architecture, RecorderArchitecture::arm64);
#else
    EXPECT_EQ(hello.architecture, RecorderArchitecture::x64);
#endif
    const RecorderCapabilities& capabilities = hello.capabilities;
    for (const bool flag :
         {capabilities.displayCapture, capabilities.regionCapture, capabilities.systemAudio,
          capabilities.microphone, capabilities.microphoneSwitching, capabilities.pauseResume,
          capabilities.cameraBubbleInclusion, capabilities.cameraCapture,
          capabilities.systemCameraEffects, capabilities.cursorCapture, capabilities.clickEffects,
          capabilities.recovery, capabilities.screenCapturePermissionRequired,
          capabilities.liveMarkup}) {
        EXPECT_TRUE(flag);
    }
    EXPECT_EQ(capabilities.overlayExclusion, OverlayExclusionCapability::sourceFilter);
    EXPECT_EQ(capabilities.systemAudioScope, SystemAudioScope::system);
    EXPECT_EQ(capabilities.liveMarkupEmbedding.display, LiveMarkupEmbedding::capturedOverlay);
    EXPECT_EQ(capabilities.liveMarkupEmbedding.region, LiveMarkupEmbedding::capturedOverlay);
    EXPECT_TRUE(fs::is_directory(recorder.root.root()));

    recorder.process.closeInput();
    EXPECT_EQ(remainingOutputBesidesDeviceChanges(recorder.process), "");
    EXPECT_EQ(recorder.process.wait(), 0);
}

TEST(CommandLoop, PipelinedCommandsAreAnsweredInOrder) {
    RunningRecorder recorder;
    std::string batch;
    for (int index = 0; index < 20; ++index) {
        batch += command("p" + std::to_string(index),
                         index % 2 == 0 ? "session.snapshot" : "permissions.get") +
                 "\n";
    }
    ASSERT_TRUE(recorder.process.write(batch));
    for (int index = 0; index < 20; ++index) {
        const RecorderResult result = recorder.nextResult();
        EXPECT_EQ(result.requestId, "p" + std::to_string(index));
        EXPECT_TRUE(result.ok);
    }
}

TEST(CommandLoop, LinesThatDoNotDecodeGetOnlyADiagnostic) {
    RunningRecorder recorder;
    const std::vector<std::string> bad = {
        "",
        "   ",
        "[]",
        "not json",
        R"({"kind":"command","protocolVersion":2,"command":"session.snapshot"})",
        R"({"kind":"command","protocolVersion":"2","requestId":"x","command":"session.snapshot"})",
        R"({"kind":"command","protocolVersion":2,"requestId":"x","command":null})",
    };
    for (const auto& line : bad) {
        ASSERT_TRUE(recorder.process.writeLine(line));
    }
    const RecorderResult next = recorder.ask("after", "session.snapshot");
    EXPECT_EQ(next.requestId, "after");
    for (std::size_t index = 0; index < bad.size(); ++index) {
        const auto diagnostic = recorder.process.readErrorLine();
        ASSERT_TRUE(diagnostic) << index;
        EXPECT_EQ(diagnostic->rfind("invalid command: ", 0), 0u) << *diagnostic;
    }
}

// Mended: a line beyond 64 MiB is refused like any line that does not decode, without being
// held whole, and the session goes on.
TEST(CommandLoop, AnOverlongLineIsRefusedAndTheNextIsAnswered) {
    RunningRecorder recorder;
    std::thread writer([&] {
        std::string huge =
            R"({"kind":"command","protocolVersion":2,"requestId":"huge","command":"x","pad":")";
        huge.append(std::size_t{64} * 1024 * 1024, 'a');
        huge += "\"}\n";
        recorder.process.write(huge);
        recorder.process.writeLine(command("small", "session.snapshot"));
    });
    // Pushing 64 MiB through a pipe takes a while on a busy machine: only a hang may fail here.
    const RecorderResult result = recorder.nextResult(std::chrono::minutes(2));
    writer.join();
    EXPECT_EQ(result.requestId, "small");
    const auto diagnostic = recorder.process.readErrorLine();
    ASSERT_TRUE(diagnostic);
    EXPECT_EQ(diagnostic->rfind("invalid command: ", 0), 0u);
}

TEST(CommandLoop, FrontDoorRefusalsEchoTheRequest) {
    RunningRecorder recorder;
    ASSERT_TRUE(recorder.process.writeLine(
        R"({"kind":"event","protocolVersion":2,"requestId":"k","command":"session.snapshot"})"));
    RecorderResult result = recorder.nextResult();
    EXPECT_EQ(result.requestId, "k");
    EXPECT_EQ(result.error->code, Code::invalidMessage);

    ASSERT_TRUE(recorder.process.writeLine(
        R"({"kind":"command","protocolVersion":3,"requestId":"v","command":"permissions.get"})"));
    result = recorder.nextResult();
    EXPECT_EQ(result.error->code, Code::unsupportedProtocolVersion);
    EXPECT_EQ(result.command.rawValue(), "permissions.get");

    result = recorder.ask("u", "Session.Snapshot");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error->code, Code::unsupportedCommand);
    EXPECT_EQ(result.command.rawValue(), "Session.Snapshot");
}

TEST(CommandLoop, PermissionsSnapshotAndMissingCollaborators) {
    WEXI_REQUIRE_TEST_DISPLAY();
    RunningRecorder recorder;
    RecorderResult result = recorder.ask("perm", "permissions.get");
    ASSERT_TRUE(result.ok);
    const auto& permissions = *result.value->object();
    EXPECT_EQ(permissions.size(), 3u);
    for (const char* key : {"screenRecording", "microphone", "camera"}) {
        ASSERT_TRUE(permissions.count(key)) << key;
        EXPECT_TRUE(permissions.at(key).string()) << key;
    }

    result = recorder.ask("snap", "session.snapshot");
    ASSERT_TRUE(result.ok);
    JSONValue::Object idle;
    idle["state"] = "idle";
    idle["lastSequence"] = 0;
    idle["elapsedMilliseconds"] = 0;
    EXPECT_EQ(*result.value, JSONValue(idle));

    // The catalogue lists the test display's monitors.
    result = recorder.ask("list", "sources.list", R"("sourceType":"display")");
    ASSERT_TRUE(result.ok);
    EXPECT_FALSE(result.value->object()->at("sources").array()->empty());
    // There is no effects panel to open on this platform, and asking for it never fails.
    result = recorder.ask("fx", "camera.system-effects.show");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(*result.value, JSONValue(JSONValue::Object{}));

    result = recorder.ask("rec", "recovery.list");
    ASSERT_TRUE(result.ok);
    JSONValue::Object empty;
    empty["sessions"] = JSONValue::Array{};
    EXPECT_EQ(*result.value, JSONValue(empty));
}

TEST(SessionEnd, ShutdownEndsTheSessionWithLinesStillWaiting) {
    RunningRecorder recorder;
    ASSERT_TRUE(recorder.process.write(command("bye", "application.shutdown") + "\n" +
                                       command("late", "session.snapshot") + "\n"));
    const RecorderResult result = recorder.nextResult();
    EXPECT_EQ(result.requestId, "bye");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(*result.value, JSONValue(JSONValue::Object{}));
    EXPECT_EQ(remainingOutputBesidesDeviceChanges(recorder.process), "");
    EXPECT_EQ(recorder.process.wait(), 0);
}

TEST(SessionEnd, ShutdownWithAWrongVersionStillEndsTheSession) {
    RunningRecorder recorder;
    ASSERT_TRUE(recorder.process.writeLine(
        R"({"kind":"command","protocolVersion":1,"requestId":"old","command":"application.shutdown"})"));
    const RecorderResult result = recorder.nextResult();
    EXPECT_EQ(result.error->code, Code::unsupportedProtocolVersion);
    EXPECT_EQ(remainingOutputBesidesDeviceChanges(recorder.process), "");
    EXPECT_EQ(recorder.process.wait(), 0);
}

TEST(SessionEnd, ALastLineWithoutLineFeedIsAnswered) {
    RunningRecorder recorder;
    ASSERT_TRUE(recorder.process.write(command("last", "session.snapshot")));
    recorder.process.closeInput();
    const RecorderResult result = recorder.nextResult();
    EXPECT_EQ(result.requestId, "last");
    EXPECT_EQ(remainingOutputBesidesDeviceChanges(recorder.process), "");
    EXPECT_EQ(recorder.process.wait(), 0);
}

// Hosts and desktops end their children with a signal: each ends the session as the end of input
// does.
TEST(SessionEnd, AnEndingSignalEndsTheSessionAsTheEndOfInputDoes) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        RunningRecorder recorder;
        ASSERT_TRUE(recorder.process.writeLine(command("first", "session.snapshot")));
        EXPECT_EQ(recorder.nextResult().requestId, "first");
        ASSERT_EQ(::kill(recorder.process.pid(), signal), 0);
        EXPECT_EQ(recorder.process.wait(), 0);
        EXPECT_EQ(remainingOutputBesidesDeviceChanges(recorder.process), "");
    }
}

// How many lines of `text` begin with `prefix`.
std::size_t linesStartingWith(const std::string& text, std::string_view prefix) {
    std::size_t count = 0;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t feed = std::min(text.find('\n', from), text.size());
        count += std::string_view(text).substr(from, feed - from).starts_with(prefix) ? 1 : 0;
        from = feed + 1;
    }
    return count;
}

constexpr std::string_view closedOutputNotice = "standard output closed: ";

// A host that closes its end of the recorder's output leaves the recorder writing into a closed
// pipe: it must not die of SIGPIPE, it says once that the output closed (blaming none of the
// host's commands), and it goes on reading commands until its input ends.
TEST(SessionEnd, AClosedOutputIsToldOnceAndTheSessionReadsOn) {
    RunningRecorder recorder;
    RecorderProcess& process = recorder.process;
    process.closeOutput();
    for (int index = 0; index < 5; ++index) {
        ASSERT_TRUE(process.writeLine(command("s" + std::to_string(index), "session.snapshot")));
        ASSERT_TRUE(process.writeLine(command("p" + std::to_string(index), "permissions.get")));
    }
    // Read after the output closed: a line that does not decode is still named for what it is.
    ASSERT_TRUE(process.writeLine("not json"));
    process.closeInput();
    EXPECT_EQ(process.wait(), 0);
    const std::string errors = process.remainingErrors();
    EXPECT_EQ(linesStartingWith(errors, closedOutputNotice), 1u) << errors;
    EXPECT_EQ(linesStartingWith(errors, "invalid command: "), 1u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
}

// The host asks the recorder to shut down after it closed the output: the shutdown goes ahead
// though its answer goes nowhere, and the lines after it are not read.
TEST(SessionEnd, AShutdownGoesAheadWithTheOutputClosed) {
    RunningRecorder recorder;
    RecorderProcess& process = recorder.process;
    process.closeOutput();
    ASSERT_TRUE(process.write(command("bye", "application.shutdown") + "\nnot json\n"));
    const std::optional<int> status = process.waitFor(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << "the input is still open";
    const std::string errors = process.remainingErrors();
    EXPECT_EQ(linesStartingWith(errors, closedOutputNotice), 1u) << errors;
    EXPECT_EQ(linesStartingWith(errors, "invalid command: "), 0u) << errors;
}

} // namespace
} // namespace wexi::end_to_end
