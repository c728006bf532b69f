// Finalisation driven through the recorder program as the host drives it: sessions written by
// the recorder's own writers are finalised by "recording.retry-finalization", with progress
// events and "recording.completed" or "recording.failed"; kills and a full volume leave
// sessions that recovery offers again.

#include "Artifacts/StoreFixture.hpp"
#include "Finalization/helpers/SessionChecks.hpp"
#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RunningRecorder.hpp"

#include <fstream>
#include <random>

#include <sys/statvfs.h>

extern "C" {
#include <libavutil/log.h>
}

namespace wexi::end_to_end {
namespace {

using Code = RecorderStableErrorCode;
using testing_support::TmpfsMount;

const std::string sessionId = "session_7A6B5C4D3E2F10011223344556677889";

std::string sessionArgument(const std::string& id) {
    return R"("sessionId":")" + id + "\"";
}

// The program on a session root of the test's choosing, its hello read.
class Program {
public:
    explicit Program(const fs::path& root)
        : process({"--stdio"}, {{"WEXI_SESSION_ROOT", root.string()}}) {
        const auto hello = process.readLine();
        EXPECT_TRUE(hello) << "no hello";
    }

    // The next line, "devices.changed" left out: it follows the machine's sound sources.
    Json next() {
        for (;;) {
            const auto line = process.readLine(std::chrono::seconds(60));
            if (!line) {
                ADD_FAILURE() << "nothing more from the program";
                return Json();
            }
            Json message = parseJSONLine(*line);
            if (!RunningRecorder::isDeviceChange(message))
                return message;
        }
    }

    // Sends the command and returns its result, keeping the events that came before it.
    RecorderResult ask(std::string_view requestId, std::string_view name,
                       std::string_view extra = {}) {
        EXPECT_TRUE(process.writeLine(command(requestId, name, extra)));
        for (;;) {
            const Json message = next();
            if (message.is_null())
                return {};
            if (message.at("kind") == "result")
                return RecorderResult::decode(message);
            events.push_back(RecorderEvent::decode(message));
        }
    }

    // Retries the session and hears its finalisation out.
    HeardFinalization retry(const std::string& id) {
        EXPECT_TRUE(process.writeLine(
            command("retry", "recording.retry-finalization", sessionArgument(id))));
        return hearFinalization([this] { return next(); });
    }

    // Retries the session and reads on until its export has reported a progress of its own: the
    // run is under way. Only the command's own first progress is sure to come before its result;
    // the export's may come on either side of it.
    void retryUntilUnderWay(const std::string& id) {
        ASSERT_TRUE(ask("retry", "recording.retry-finalization", sessionArgument(id)).ok);
        while (events.size() < 2) {
            const Json message = next();
            ASSERT_FALSE(message.is_null());
            events.push_back(RecorderEvent::decode(message));
        }
        ASSERT_EQ(events[1].event, RecorderEventName::finalizationProgress);
    }

    RecorderProcess process;
    std::vector<RecorderEvent> events;
};

class FinalizationThroughProgram : public ::testing::Test {
protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_ERROR);
        root_ = base_.root();
        fs::create_directories(root_);
    }

    fs::path folder() const { return root_ / sessionId; }

    // Long enough that finalising takes about a second.
    static void plantLongSession(SessionArtifactStore& store) {
        testmedia::RealSessionSpec spec;
        spec.video = {.seconds = 60.0, .width = 640, .height = 360, .bitRate = 1'500'000};
        spec.system->seconds = 60.0;
        spec.microphone->seconds = 59.0;
        testmedia::plantRealSession(store, sessionId, spec);
    }

    SessionRoot base_;
    fs::path root_;
};

TEST_F(FinalizationThroughProgram, ARetryTurnsAWrittenSessionIntoOneVerifiedFile) {
    SessionArtifactStore store(root_);
    const testmedia::RealSessionSpec spec;
    testmedia::plantRealSession(store, sessionId, spec);

    Program program(root_);
    const HeardFinalization heard = program.retry(sessionId);
    ASSERT_TRUE(heard.result.ok);
    ASSERT_TRUE(heard.closing);
    const RecorderEvent& completed = *heard.closing;
    ASSERT_EQ(completed.event, RecorderEventName::recordingCompleted)
        << (completed.error ? completed.error->diagnostic.value_or("") : "");
    EXPECT_EQ(completed.sessionId, sessionId);

    ASSERT_FALSE(heard.progress.empty());
    for (const RecorderEvent& progress : heard.progress) {
        EXPECT_EQ(progress.stage, "recovery-finalizing");
        EXPECT_EQ(progress.sessionId, sessionId);
        ASSERT_TRUE(progress.progress);
        EXPECT_GE(*progress.progress, 0.0);
        EXPECT_LE(*progress.progress, 1.0);
    }
    EXPECT_EQ(heard.progress.front().progress, 0.0);

    ASSERT_TRUE(completed.outputPath && completed.durationMilliseconds && completed.fileSizeBytes);
    const fs::path file = *completed.outputPath;
    EXPECT_EQ(file, folder() / "recording-final.mp4");
    EXPECT_NEAR(static_cast<double>(*completed.durationMilliseconds), 3000.0, 40.0);
    EXPECT_EQ(*completed.fileSizeBytes, static_cast<std::int64_t>(fs::file_size(file)));

    testmedia::expectFinalRecordingOf(file, spec);

    const RecorderResult listed = program.ask("list", "recovery.list");
    const auto& sessions = *listed.value->object()->at("sessions").array();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(*sessions[0].object()->at("recoveryState").string(), "completed");
    EXPECT_EQ(*sessions[0].object()->at("outputPath").string(), file.string());
}

TEST_F(FinalizationThroughProgram, AProgramKilledWhileFinalisingLeavesAFinalizableSession) {
    SessionArtifactStore store(root_);
    plantLongSession(store);
    {
        Program program(root_);
        program.retryUntilUnderWay(sessionId);
        // Leaving the scope closes the program's input and kills it with SIGKILL at once.
    }
    EXPECT_EQ(store.load(sessionId).phase, SessionManifest::Phase::finalizing);

    Program program(root_);
    const RecorderResult listed = program.ask("list", "recovery.list");
    const auto& sessions = *listed.value->object()->at("sessions").array();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(*sessions[0].object()->at("recoveryState").string(), "finalizable");

    const HeardFinalization heard = program.retry(sessionId);
    ASSERT_TRUE(heard.result.ok);
    ASSERT_TRUE(heard.closing);
    ASSERT_EQ(heard.closing->event, RecorderEventName::recordingCompleted);
    EXPECT_NEAR(static_cast<double>(*heard.closing->durationMilliseconds), 60'000.0, 40.0);
    EXPECT_EQ(testing_support::entriesOf(folder()),
              (std::vector<std::string>{"recording-final.mp4", "session.json"}));
}

// Mended: a shutdown during a finalisation left the export running until the process was ended
// from outside it; now the export stops early, its thread is joined and the process returns
// from main, leaving a session that recovery finalises again.
TEST_F(FinalizationThroughProgram, AShutdownWhileFinalisingStopsTheExportAndEndsTheProgram) {
    SessionArtifactStore store(root_);
    plantLongSession(store);

    Program program(root_);
    program.retryUntilUnderWay(sessionId);
    const RecorderResult shutdown = program.ask("bye", "application.shutdown");
    EXPECT_TRUE(shutdown.ok);
    // A cancelled finalisation reports nothing more, and the program ends by itself.
    for (const RecorderEvent& event : program.events) {
        EXPECT_EQ(event.event, RecorderEventName::finalizationProgress);
    }
    EXPECT_EQ(remainingOutputBesidesDeviceChanges(program.process), "");
    EXPECT_EQ(program.process.wait(), 0);

    // Stopped as a failed attempt: the raw files stay, nothing is published.
    EXPECT_EQ(store.load(sessionId).phase, SessionManifest::Phase::recoverableFailure);
    EXPECT_TRUE(fs::exists(folder() / "raw-video.mp4"));
    EXPECT_FALSE(fs::exists(folder() / "recording-final.mp4"));
}

TEST_F(FinalizationThroughProgram, ACorruptSideFileFailsAndKeepsTheRawVideo) {
    SessionArtifactStore store(root_);
    testmedia::plantRealSession(store, sessionId, {});
    {
        std::fstream file(folder() / "microphone.caf",
                          std::ios::binary | std::ios::in | std::ios::out);
        const auto size = static_cast<std::streamoff>(fs::file_size(folder() / "microphone.caf"));
        std::mt19937 random(5);
        file.seekp(2'000);
        for (std::streamoff i = 2'000; i < size - 2'000; ++i)
            file.put(static_cast<char>(random()));
    }
    const std::string rawBefore = testing_support::readAll(folder() / "raw-video.mp4");

    Program program(root_);
    const HeardFinalization heard = program.retry(sessionId);
    ASSERT_TRUE(heard.result.ok);
    ASSERT_TRUE(heard.closing);
    ASSERT_EQ(heard.closing->event, RecorderEventName::recordingFailed);
    EXPECT_EQ(heard.closing->error, RecorderStableError(Code::finalizationFailed));
    EXPECT_EQ(store.load(sessionId).phase, SessionManifest::Phase::recoverableFailure);
    EXPECT_EQ(testing_support::readAll(folder() / "raw-video.mp4"), rawBefore);
    EXPECT_FALSE(fs::exists(folder() / "recording-final.mp4"));
}

TEST_F(FinalizationThroughProgram, AFullVolumeGivesInsufficientDiskSpaceWithTheMissingAmount) {
    std::string whyNot;
    const auto disk = TmpfsMount::mount(root_, "size=16m,mode=0700", whyNot);
    if (!disk)
        GTEST_SKIP() << whyNot;
    {
        SessionArtifactStore store(root_);
        testmedia::plantRealSession(store, sessionId, {});
    }
    const auto rawBytes = static_cast<std::int64_t>(fs::file_size(folder() / "raw-video.mp4"));
    {
        Program program(root_);
        const HeardFinalization heard = program.retry(sessionId);
        ASSERT_TRUE(heard.result.ok);
        ASSERT_TRUE(heard.closing);
        const RecorderEvent& failed = *heard.closing;
        ASSERT_EQ(failed.event, RecorderEventName::recordingFailed);
        ASSERT_TRUE(failed.error);
        EXPECT_EQ(failed.error->code, Code::insufficientDiskSpace);
        struct statvfs info {};
        ASSERT_EQ(::statvfs(root_.c_str(), &info), 0);
        const std::int64_t free =
            static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
        // Whole megabytes of what is missing: the raw video and the margin less the free space
        // (give or take the block of the manifest saved in between).
        const std::int64_t missing = rawBytes + 200'000'000 - free;
        const std::string shown = failed.error->diagnostic.value_or("");
        EXPECT_TRUE(shown == FinalizationDiskBudget::formatted(missing) ||
                    shown == FinalizationDiskBudget::formatted(missing - 8192) ||
                    shown == FinalizationDiskBudget::formatted(missing + 8192))
            << shown << " for " << missing << " missing bytes";
        program.process.closeInput();
        EXPECT_EQ(program.process.wait(), 0);
    }
    SessionArtifactStore store(root_);
    EXPECT_EQ(store.load(sessionId).phase, SessionManifest::Phase::recoverableFailure);
    EXPECT_TRUE(fs::exists(folder() / "raw-video.mp4"));
}

} // namespace
} // namespace wexi::end_to_end
