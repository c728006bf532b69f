// Recordings whose start fails on the sound server after the picture has begun to flow: the host
// is told that nothing was recorded, so nothing may be kept for recovery to offer.

#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecordingRecovery.hpp"

namespace wexi::end_to_end {
namespace {

using Phase = SessionManifest::Phase;

// The sound server of a start: none listens on its socket, or it is stopped (SIGSTOP) and
// answers nothing.
enum class SoundServer { unreachable, silent };

using FailedStartTest = RecordingRecoveryTest;

TEST_F(FailedStartTest, AStartThatFailsOnTheSoundServerLeavesNoRecordingBehind) {
    struct Case {
        const char* name;
        Recording recording;
        bool microphone;
        bool systemAudio;
        SoundServer server;
    };
    const Case cases[] = {
        {"screen with system audio, no sound server", Recording::screen, false, true,
         SoundServer::unreachable},
        {"camera with the microphone, no sound server", Recording::cameraWithMicrophone, true,
         false, SoundServer::unreachable},
        {"screen with system audio and microphone, silent server", Recording::screen, true, true,
         SoundServer::silent},
        // The stream has started and the microphone fails after it.
        {"screen with the microphone alone, silent server", Recording::screen, true, false,
         SoundServer::silent},
        {"camera with the microphone, silent server", Recording::cameraWithMicrophone, true, false,
         SoundServer::silent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::TemporaryFolder folder{"failed-start"};
        const fs::path root = folder.path() / "sessions";
        if (c.server == SoundServer::unreachable) {
            ::setenv("PULSE_SERVER", ("unix:" + (folder.path() / "nobody").string()).c_str(), 1);
        }
        std::optional<Recorder> recorder;
        recorder.emplace(root, c.recording);
        ::setenv("PULSE_SERVER", sound.name().c_str(), 1);
        ASSERT_TRUE(recorder->started());

        std::string audio = std::string(R"("includeMicrophone":)") +
                            (c.microphone ? "true" : "false") + R"(,"includeSystemAudio":)" +
                            (c.systemAudio ? "true" : "false");
        if (c.microphone && c.server == SoundServer::silent) {
            const std::string device = recorder->sourceId("microphone", microphone->sourceName());
            ASSERT_FALSE(device.empty());
            audio += R"(,"microphoneDeviceId":")" + device + "\"";
        }
        std::optional<testing_support::PreviewSocketListener> preview;
        const std::string target = recordedTarget(*recorder, c.recording, folder.path(), preview);
        ASSERT_FALSE(target.empty());
        if (c.server == SoundServer::silent) {
            sound.suspend();
        }
        const RecorderResult started =
            recorder->ask("recording.start", R"("config":{"target":)" + target + "," + audio + "}");
        sound.resume();
        ASSERT_FALSE(started.ok) << "the start succeeded";

        // The folder stays for the sweep, with its manifest as the start left it and no file of
        // the recording.
        std::vector<fs::path> sessions;
        for (const auto& entry : fs::directory_iterator(root)) {
            sessions.push_back(entry.path());
        }
        ASSERT_EQ(sessions.size(), 1u);
        for (const auto& entry : fs::directory_iterator(sessions[0])) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == SessionArtifactStore::manifestFileName ||
                        name == SessionArtifactStore::lockFileName)
                << describeSession(sessions[0]);
        }
        const Phase phase = SessionArtifactStore(root).load(sessions[0].filename().string()).phase;
        EXPECT_TRUE(phase == Phase::preparing || phase == Phase::capturing)
            << describeSession(sessions[0]);

        EXPECT_TRUE(listed(*recorder).empty()) << describeSession(sessions[0]);
        recorder.reset();
        Recorder successor(root, Recording::screen);
        ASSERT_TRUE(successor.started());
        EXPECT_TRUE(listed(successor).empty()) << describeSession(sessions[0]);
    }
}

} // namespace
} // namespace wexi::end_to_end
