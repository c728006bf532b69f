// A recording whose process ended during the capture (killed, crashed, the power gone): the
// manifest still says "capturing", the raw video ends in a fragment cut short and the side files
// were never closed. Finalisation makes the final file from the whole fragments and the whole
// audio packets.

#include "Artifacts/StoreFixture.hpp"
#include "Finalization/helpers/SessionChecks.hpp"
#include "Platform/Media/CAFWriter.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizer.hpp"

#include <sys/file.h>

extern "C" {
#include <libavutil/log.h>
}

namespace wexi {
namespace {

using namespace testing_support;

constexpr const char* sessionId = "session_7C2E4A6B8D0F4E1A9C3B5D7F9E1A3C5B";

// What the file system holds of a side file whose writer was still writing when its process
// died: the packets handed off so far, the sizes in the journal, no packet table.
void leaveSideFileUnfinished(const fs::path& path, const testmedia::ToneSpec& spec, double start) {
    const fs::path kept = path.string() + ".kept";
    {
        const bool microphone = spec.channels == 1;
        AudioSidecarWriter writer(path, microphone ? AudioSource::microphone : AudioSource::system,
                                  microphone ? ChannelPolicy::firstChannelMono
                                             : ChannelPolicy::preserve);
        for (const AudioSampleBuffer& buffer : testmedia::toneBuffers(spec, start))
            writer.append(buffer, false);
        fs::copy_file(path, kept);
        fs::copy_file(CAFWriter::journalPath(path), CAFWriter::journalPath(kept));
        writer.discard();
    }
    fs::rename(kept, path);
    fs::rename(CAFWriter::journalPath(kept), CAFWriter::journalPath(path));
}

class AbandonedCaptureTest : public StoreTest {
protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_QUIET);
        StoreTest::SetUp();
        spec.video.seconds = 4.0;
        spec.microphone->seconds = 3.0;
        SessionManifest manifest = testmedia::plantRealSession(store(), sessionId, spec);
        // Cut inside a fragment, as a kill leaves the file.
        const fs::path raw = folder() / "raw-video.mp4";
        fs::resize_file(raw, fs::file_size(raw) * 6 / 10);
        leaveSideFileUnfinished(folder() / "system.caf", *spec.system, spec.systemStart);
        leaveSideFileUnfinished(folder() / "microphone.caf", *spec.microphone,
                                spec.microphoneStart);
        manifest.phase = Phase::capturing;
        store().save(manifest);
    }
    fs::path folder() { return root_ / sessionId; }

    testmedia::RealSessionSpec spec;
};

TEST_F(AbandonedCaptureTest, CompletesFromTheWholeFragmentsAndWholeAudioPackets) {
    ASSERT_EQ(store().recoverableSessions().size(), 1u);
    const RecordingCompletion completion =
        SessionFinalizer(sharedStore()).retryFinalization(sessionId);

    EXPECT_EQ(mediacheck::decodeErrors(completion.fileURL), "");
    testmedia::expectFinalRecordingOf(completion.fileURL, spec);
    const double seconds = completion.durationMilliseconds / 1000.0;
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 4.0);
    const SessionManifest completed = store().load(sessionId);
    EXPECT_EQ(completed.phase, Phase::completed);
    // The raw files and their journals are gone, and so is the session's lock.
    EXPECT_EQ(entriesOf(folder()),
              (std::vector<std::string>{"recording-final.mp4", "session.json"}));
}

// Killed before a side file's first packets reached the disk: the file holds its header alone,
// and the recording completes without it.
TEST_F(AbandonedCaptureTest, ASideFileWithNothingOnDiskIsLeftOut) {
    testmedia::ToneSpec tenthOfASecond = *spec.microphone;
    tenthOfASecond.seconds = 0.1;
    fs::remove(folder() / "microphone.caf");
    fs::remove(CAFWriter::journalPath(folder() / "microphone.caf"));
    leaveSideFileUnfinished(folder() / "microphone.caf", tenthOfASecond, spec.microphoneStart);

    const RecordingCompletion completion =
        SessionFinalizer(sharedStore()).retryFinalization(sessionId);
    const std::vector<float> audio = mediacheck::firstChannel(completion.fileURL);
    const auto systemOnset =
        mediacheck::toneOnsetSeconds(audio, spec.system->frequency, spec.system->amplitude);
    ASSERT_TRUE(systemOnset);
    EXPECT_NEAR(*systemOnset, spec.systemOnset(), 0.03);
    EXPECT_FALSE(mediacheck::toneOnsetSeconds(audio, spec.microphone->frequency,
                                              spec.microphone->amplitude));
    EXPECT_EQ(entriesOf(folder()),
              (std::vector<std::string>{"recording-final.mp4", "session.json"}));
}

// While the process that recorded it still runs, the session is not this process's to finalise;
// once it ends (its lock released by the kernel), it is.
TEST_F(AbandonedCaptureTest, WaitsForTheProcessThatRecordsItToEnd) {
    {
        const posix::UniqueFd lock(
            ::open((folder() / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_TRUE(store().recoverableSessions().empty());
        EXPECT_EQ(
            storeErrorOf([&] { SessionFinalizer(sharedStore()).retryFinalization(sessionId); }),
            StoreKind::sessionInUse);
        EXPECT_EQ(store().load(sessionId).phase, Phase::capturing);
    }
    EXPECT_EQ(SessionFinalizer(sharedStore()).retryFinalization(sessionId).fileURL,
              folder() / "recording-final.mp4");
}

} // namespace
} // namespace wexi
