// Recovery through the program: a session left behind by an earlier run is listed, finalised
// again in the background and deleted.

#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RunningRecorder.hpp"

#include <fstream>

namespace wexi::end_to_end {
namespace {

using Code = RecorderStableErrorCode;

const std::string leftBehind = "session_0F1E2D3C4B5A69788796A5B4C3D2E1F0";

// A session whose capture finished but whose finalisation never ran, with a raw video that no
// finaliser can turn into a recording.
void plantFinalizableSession(const fs::path& root) {
    SessionArtifactStore store(root);
    SessionManifest manifest = store.createSession(leftBehind);
    manifest.phase = SessionManifest::Phase::artifactsReady;
    manifest.rawVideoPath = "raw-video.mp4";
    manifest.videoStartTimeSeconds = 0;
    std::ofstream(store.sessionDirectory(leftBehind) / "raw-video.mp4") << "not a video";
    store.save(manifest);
}

// A retry of the session that the store cannot finalise: the first progress event precedes the
// success result, and the failure follows in the background, before or after the result.
void expectRetryFailsInTheBackground(RunningRecorder& recorder, const std::string& sessionId) {
    const HeardFinalization heard = recorder.finalize("retry", "recording.retry-finalization",
                                                      R"("sessionId":")" + sessionId + "\"");
    ASSERT_GE(heard.progressBeforeResult, 1u) << "the result came before any progress";
    const RecorderEvent& progress = heard.progress.front();
    EXPECT_EQ(progress.sessionId, sessionId);
    EXPECT_EQ(progress.sequence, 1);
    EXPECT_EQ(progress.progress, 0.0);
    EXPECT_EQ(progress.stage, "recovery-finalizing");
    EXPECT_EQ(heard.result.requestId, "retry");
    EXPECT_TRUE(heard.result.ok);
    ASSERT_TRUE(heard.closing);
    EXPECT_EQ(heard.closing->event, RecorderEventName::recordingFailed);
    EXPECT_EQ(heard.closing->sessionId, sessionId);
    EXPECT_EQ(heard.closing->error, RecorderStableError(Code::finalizationFailed));
}

TEST(RecoveryCommands, ListRetryAndDeleteASessionLeftBehind) {
    RunningRecorder recorder;
    plantFinalizableSession(recorder.root.root());

    RecorderResult result = recorder.ask("list", "recovery.list");
    ASSERT_TRUE(result.ok);
    const auto& sessions = *result.value->object()->at("sessions").array();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(*sessions[0].object()->at("sessionId").string(), leftBehind);
    EXPECT_EQ(*sessions[0].object()->at("recoveryState").string(), "finalizable");

    expectRetryFailsInTheBackground(recorder, leftBehind);

    result = recorder.ask("snap", "session.snapshot");
    EXPECT_EQ(*result.value->object()->at("state").string(), "failed");

    result = recorder.ask("delete", "recovery.delete", R"("sessionId":")" + leftBehind + "\"");
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(fs::exists(recorder.root.root() / leftBehind));
    result = recorder.ask("again", "recovery.list");
    EXPECT_TRUE(result.value->object()->at("sessions").array()->empty());
    result = recorder.ask("snap2", "session.snapshot");
    EXPECT_EQ(*result.value->object()->at("state").string(), "idle");

    recorder.process.closeInput();
    EXPECT_EQ(recorder.process.wait(), 0);
}

// The store decides what can be finalised: an id it refuses is accepted like any other and ends
// in "recording.failed", never in an error result, and nothing is made for it anywhere.
TEST(RecoveryCommands, ARetryOfAnIdTheStoreRefusesFailsInTheBackground) {
    RunningRecorder recorder;
    for (const std::string id : {"..", "../elsewhere", "a/b", "with space", ""}) {
        SCOPED_TRACE("\"" + id + "\"");
        expectRetryFailsInTheBackground(recorder, id);
    }
    EXPECT_TRUE(fs::is_empty(recorder.root.root()));
    EXPECT_FALSE(fs::exists(recorder.root.root().parent_path() / "elsewhere"));
}

} // namespace
} // namespace wexi::end_to_end
