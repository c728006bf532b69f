// The recorder on an X display whose server takes every connection and never answers, as a
// server does that hangs: what needs the display fails within seconds and says why, everything
// else is answered as ever, and the process ends however the host ends it.

#include "RecorderProcess.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderResult.hpp"
#include "RunningRecorder.hpp"
#include "Support/X11TestSupport.hpp"

#include <csignal>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace wexi::end_to_end {
namespace {

using namespace std::chrono_literals;
using Code = RecorderStableErrorCode;

// Far beyond the recorder's own limit of a few seconds, for a loaded machine: only a hang runs
// past it.
constexpr auto patience = 20s;

class SilentDisplayTest : public ::testing::Test {
protected:
    testing::SilentXServer xServer;
    SessionRoot root;

    // A recorder on the silent display whose hello has been read.
    std::unique_ptr<RecorderProcess> startRecorder() {
        auto environment = root.environment();
        environment["DISPLAY"] = xServer.display();
        auto process =
            std::make_unique<RecorderProcess>(std::vector<std::string>{"--stdio"}, environment);
        EXPECT_TRUE(process->readLine(patience)) << "no hello";
        return process;
    }

    // The next result, or a failure when none comes in time.
    static std::optional<RecorderResult> nextResult(RecorderProcess& process) {
        for (;;) {
            const auto line = nextLineBesidesDeviceChanges(process, patience);
            if (!line)
                return std::nullopt;
            const Json message = parseJSONLine(*line);
            if (message.at("kind") == "result")
                return RecorderResult::decode(message);
        }
    }

    // The command's failure names the display and says that its server did not answer.
    void expectSilenceReported(const std::optional<RecorderResult>& result,
                               const std::string& what) {
        ASSERT_TRUE(result) << what << ": no answer";
        EXPECT_FALSE(result->ok) << what;
        ASSERT_TRUE(result->error) << what;
        EXPECT_EQ(result->error->code, Code::internalError) << what;
        const std::string diagnostic = result->error->diagnostic.value_or("");
        EXPECT_NE(diagnostic.find(xServer.display()), std::string::npos)
            << what << ": " << diagnostic;
        EXPECT_NE(diagnostic.find("did not answer"), std::string::npos)
            << what << ": " << diagnostic;
    }
};

TEST_F(SilentDisplayTest, WhatNeedsTheDisplayFailsWithinSecondsAndTheRestIsAnswered) {
    const auto recorder = startRecorder();
    const std::pair<std::string, std::string> needingTheDisplay[] = {
        {"sources.list", R"("sourceType":"display")"},
        {"sources.list", R"("sourceType":"window")"},
        {"recording.start",
         R"("config":{"target":{"type":"display","sourceId":"source_display_0123456789ABCDEF0123456789ABCDEF"},"includeMicrophone":false,"includeSystemAudio":false})"},
    };
    int request = 0;
    for (const auto& [name, arguments] : needingTheDisplay) {
        const std::string number = std::to_string(++request);
        // A command that needs no display, sent right behind, is answered right after.
        ASSERT_TRUE(recorder->write(command("d" + number, name, arguments) + "\n" +
                                    command("n" + number, "recovery.list") + "\n"));
        expectSilenceReported(nextResult(*recorder), name + " " + arguments);
        const std::optional<RecorderResult> listed = nextResult(*recorder);
        ASSERT_TRUE(listed) << "recovery.list behind " << name;
        EXPECT_EQ(listed->requestId, "n" + number);
        EXPECT_TRUE(listed->ok);
    }
    // The failed start left no session behind.
    ASSERT_TRUE(recorder->writeLine(command("s", "session.snapshot")));
    const std::optional<RecorderResult> snapshot = nextResult(*recorder);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot->value->object()->at("state").string(), "idle");
    EXPECT_TRUE(fs::is_empty(root.root()));
    // However often it is asked, a server that never answers holds one connection.
    EXPECT_EQ(xServer.connections(), 1);

    ASSERT_TRUE(recorder->writeLine(command("bye", "application.shutdown")));
    const std::optional<RecorderResult> shutdown = nextResult(*recorder);
    ASSERT_TRUE(shutdown);
    EXPECT_TRUE(shutdown->ok);
    EXPECT_EQ(recorder->waitFor(patience), 0);
}

// The number of threads of a process, once what a call left running has had two seconds to end.
int settledThreads(pid_t process) {
    std::this_thread::sleep_for(2s);
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// Each permission query gives the display a second; a server that never answers keeps one
// connect waiting, not one a query.
TEST_F(SilentDisplayTest, PermissionQueriesAreAnsweredAndLeaveNoThreadBehind) {
    const auto recorder = startRecorder();
    const auto ask = [&](int request) {
        ASSERT_TRUE(recorder->writeLine(command("p" + std::to_string(request), "permissions.get")));
        const std::optional<RecorderResult> answer = nextResult(*recorder);
        ASSERT_TRUE(answer) << "permissions.get " << request;
        EXPECT_EQ(*answer->value->object()->at("screenRecording").string(), "denied");
    };
    ask(0);
    const int before = settledThreads(recorder->pid());
    for (int request = 1; request <= 5; ++request)
        ask(request);
    EXPECT_LE(settledThreads(recorder->pid()), before);
}

// The host ends the recorder while a command waits on the display: the command fails once its
// time is up, and the process ends at once after it.
TEST_F(SilentDisplayTest, TheProcessEndsHoweverTheHostEndsItWhileTheDisplayIsWaitedOn) {
    const std::pair<const char*, std::function<void(RecorderProcess&)>> endings[] = {
        {"application.shutdown",
         [](RecorderProcess& process) {
             process.writeLine(command("bye", "application.shutdown"));
         }},
        {"the end of input", [](RecorderProcess& process) { process.closeInput(); }},
        {"SIGTERM", [](RecorderProcess& process) { ::kill(process.pid(), SIGTERM); }},
    };
    for (const auto& [name, end] : endings) {
        const auto recorder = startRecorder();
        const int connections = xServer.connections();
        ASSERT_TRUE(recorder->writeLine(command("d", "sources.list", R"("sourceType":"display")")));
        // The command is under way, its connection taken by the server, before the host ends
        // the session.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (xServer.connections() == connections && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(xServer.connections(), connections) << name;
        end(*recorder);
        expectSilenceReported(nextResult(*recorder), name);
        if (std::string(name) == "application.shutdown") {
            const std::optional<RecorderResult> shutdown = nextResult(*recorder);
            ASSERT_TRUE(shutdown) << name;
            EXPECT_TRUE(shutdown->ok) << name;
        }
        const std::optional<int> status = recorder->waitFor(patience);
        ASSERT_TRUE(status) << name << ": the process did not end";
        EXPECT_EQ(*status, 0) << name;
    }
}

} // namespace
} // namespace wexi::end_to_end
