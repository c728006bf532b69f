// Sessions as the store finds them after something went wrong outside the recorder: side files
// from other writers, files cut short, things planted under an artifact's name. The raw files
// go only with a final file that carries their sound.

#include "Artifacts/StoreFixture.hpp"
#include "Finalization/helpers/MediaCheck.hpp"
#include "Finalization/helpers/RealSession.hpp"

#include <cmath>

#include <sys/stat.h>

extern "C" {
#include <libavutil/log.h>
}

namespace wexi {
namespace {

using namespace testing_support;

constexpr const char* sessionId = "session_3A1F0C5E7B9D4E2F8A6C0B1D3E5F7A9C";

class FinalizationDamagedSessionTest : public StoreTest {
protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_QUIET);
        StoreTest::SetUp();
    }
    fs::path folder() { return root_ / sessionId; }
    SessionManifest manifestOnDisk() { return store().load(sessionId); }
};

// As a new user found it: one side file of 16-bit PCM, a 1 kHz tone 0.5 s after the first frame
// of a 4 s video, whose CAF header gives no length FFmpeg reads without decoding.
TEST_F(FinalizationDamagedSessionTest, ASessionWhoseSideFileIsPCMCompletesWithItsSound) {
    testmedia::RealSessionSpec spec;
    spec.video.seconds = 4.0;
    spec.microphone.reset();
    spec.systemStart = spec.videoStart;
    testmedia::plantRealSession(store(), sessionId, spec);
    testmedia::writeToneWithFFmpeg(folder() / "system.caf", "pcm_s16le",
                                   {.seconds = 4.0, .toneStart = 0.5, .frequency = 1000});

    const RecordingCompletion completion = store().retryFinalization(sessionId);
    EXPECT_EQ(mediacheck::streams(completion.fileURL),
              (std::vector<std::string>{"video:h264", "audio:aac"}));
    const auto onset =
        mediacheck::toneOnsetSeconds(mediacheck::firstChannel(completion.fileURL), 1000, 0.25);
    ASSERT_TRUE(onset);
    EXPECT_NEAR(*onset, 0.5, 0.03);
    EXPECT_EQ(entriesOf(folder()),
              (std::vector<std::string>{"recording-final.mp4", "session.json"}));
}

// Nothing planted under an artifact's name makes a finalisation wait: a FIFO counts as a
// missing artifact, and the manifest stays as it was.
TEST_F(FinalizationDamagedSessionTest, AFIFOPlantedAsAnArtifactFailsAtOnceAsAMissingOne) {
    for (const char* name : {"raw-video.mp4", "system.caf", "microphone.caf"}) {
        SCOPED_TRACE(name);
        const SessionManifest planted =
            testmedia::plantRealSession(store(), sessionId, {.video = {.seconds = 1.0}});
        fs::remove(folder() / name);
        ASSERT_EQ(::mkfifo((folder() / name).c_str(), 0600), 0);
        EXPECT_EQ(storeErrorOf([&] { store().retryFinalization(sessionId); }),
                  StoreKind::artifactMissing);
        EXPECT_EQ(manifestOnDisk(), planted);
        store().discard(sessionId);
    }

    // A completed session whose final file was replaced by a FIFO: its earlier result is not
    // measured (that would wait), and there is nothing left to finalise.
    SessionManifest completed = store().createSession(sessionId);
    completed.phase = Phase::completed;
    completed.finalRecordingPath = "recording-final.mp4";
    store().save(completed);
    ASSERT_EQ(::mkfifo((folder() / "recording-final.mp4").c_str(), 0600), 0);
    EXPECT_EQ(storeErrorOf([&] { store().retryFinalization(sessionId); }),
              StoreKind::artifactMissing);
}

// A raw video cut at half its length (a copy interrupted) completes with the frames that are
// whole, and the completion measures the file made, not the raw video's header.
TEST_F(FinalizationDamagedSessionTest, ARawVideoCutShortCompletesWithItsWholeFrames) {
    testmedia::RealSessionSpec spec;
    spec.video.seconds = 4.0;
    testmedia::plantRealSession(store(), sessionId, spec);
    const fs::path raw = folder() / "raw-video.mp4";
    fs::resize_file(raw, fs::file_size(raw) / 2);

    const RecordingCompletion completion = store().retryFinalization(sessionId);
    EXPECT_EQ(mediacheck::decodeErrors(completion.fileURL), "");
    const double frames =
        static_cast<double>(mediacheck::packetSizes(completion.fileURL, "v:0").size());
    EXPECT_LT(frames, 4.0 * 30);
    EXPECT_NEAR(mediacheck::streamNumber(completion.fileURL, "v:0", "duration"), frames / 30, 1e-3);
    EXPECT_NEAR(static_cast<double>(completion.durationMilliseconds),
                mediacheck::durationSeconds(completion.fileURL) * 1000, 1.0);
    EXPECT_NEAR(static_cast<double>(completion.durationMilliseconds), frames / 30 * 1000, 25);
    EXPECT_EQ(completion.fileSizeBytes,
              static_cast<std::int64_t>(fs::file_size(completion.fileURL)));
    EXPECT_EQ(manifestOnDisk().durationMilliseconds, completion.durationMilliseconds);
    EXPECT_EQ(entriesOf(folder()),
              (std::vector<std::string>{"recording-final.mp4", "session.json"}));
}

} // namespace
} // namespace wexi
