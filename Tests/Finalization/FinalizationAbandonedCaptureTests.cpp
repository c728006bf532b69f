// A recording whose process ended during the capture (killed, crashed, the power gone): the
// manifest still says "capturing", the raw video ends in a fragment cut short and the side files
// were never closed. Finalisation makes the final file from the whole fragments and the whole
// audio packets.

#include "Artifacts/StoreFixture.hpp"
#include "Finalization/helpers/SessionChecks.hpp"
#include "Platform/Media/CAFWriter.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizer.hpp"

#include <future>
#include <tuple>

#include <sys/file.h>

extern "C" {
#include <libavutil/log.h>
}

namespace wexi {
namespace {

using namespace testing_support;

constexpr const char* sessionId = "session_7C2E4A6B8D0F4E1A9C3B5D7F9E1A3C5B";

// What the file system holds of a side file whose writer was still writing when its process
// died: the packets handed off so far (all that were made, when `handOff`, as at a pause), the
// sizes in the journal, no packet table.
void leaveSideFileUnfinished(const fs::path& path, const testmedia::ToneSpec& spec, double start,
                             bool handOff = false) {
    const fs::path kept = path.string() + ".kept";
    {
        const bool microphone = spec.channels == 1;
        AudioSidecarWriter writer(path, microphone ? AudioSource::microphone : AudioSource::system,
                                  microphone ? ChannelPolicy::firstChannelMono
                                             : ChannelPolicy::preserve);
        for (const AudioSampleBuffer& buffer : testmedia::toneBuffers(spec, start))
            writer.append(buffer, false);
        if (handOff)
            writer.handOff();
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

    // Replaces the raw video with what a writer leaves on disk once the start is answered: its
    // first frame alone, in the fragment of its own that it cuts at once.
    void leaveTheFirstFrameAlone() {
        const fs::path raw = folder() / "raw-video.mp4";
        const fs::path kept = folder() / "kept.mp4";
        fs::remove(raw);
        {
            MP4WriterOptions options;
            options.encoderPreset = spec.video.encoderPreset;
            MP4Writer writer(raw, PixelSize{320, 240}, std::nullopt, spec.video.bitRate, options);
            const double start = *store().load(sessionId).videoStartTimeSeconds;
            ASSERT_TRUE(writer.start(MediaTime::seconds(start)));
            std::promise<void> firstFrame;
            writer.whenFirstFrameWritten([&] { firstFrame.set_value(); });
            // The second frame lets the first out of the encoder, and stays in it.
            for (int frame = 0; frame < 2; ++frame) {
                ASSERT_EQ(writer
                              .appendVideo({testmedia::picture(320, 240, frame),
                                            MediaTime::seconds(start + frame / 30.0),
                                            MediaTime::make(1, 30)})
                              .kind(),
                          MP4WriterAppendOutcome::Kind::appended);
            }
            ASSERT_EQ(firstFrame.get_future().wait_for(std::chrono::seconds(60)),
                      std::future_status::ready);
            fs::copy_file(raw, kept);
            writer.cancel();
        }
        fs::rename(kept, raw);
    }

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
    // Less than the encoder takes in before its first packet.
    testmedia::ToneSpec fiftiethOfASecond = *spec.microphone;
    fiftiethOfASecond.seconds = 0.02;
    fs::remove(folder() / "microphone.caf");
    fs::remove(CAFWriter::journalPath(folder() / "microphone.caf"));
    leaveSideFileUnfinished(folder() / "microphone.caf", fiftiethOfASecond, spec.microphoneStart);
    ASSERT_EQ(fs::file_size(CAFWriter::journalPath(folder() / "microphone.caf")), 8u)
        << "the journal holds a packet";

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

// Killed right after a pause handed off a side file that had made one packet: that packet holds
// only the encoder's priming, no sound, and the recording completes without it.
TEST_F(AbandonedCaptureTest, ASideFileWithOnlyItsPrimingOnDiskIsLeftOut) {
    testmedia::ToneSpec twentiethOfASecond = *spec.microphone;
    twentiethOfASecond.seconds = 0.05;
    fs::remove(folder() / "microphone.caf");
    fs::remove(CAFWriter::journalPath(folder() / "microphone.caf"));
    leaveSideFileUnfinished(folder() / "microphone.caf", twentiethOfASecond, spec.microphoneStart,
                            true);
    ASSERT_EQ(fs::file_size(CAFWriter::journalPath(folder() / "microphone.caf")), 12u)
        << "the journal does not hold one packet";

    const RecordingCompletion completion =
        SessionFinalizer(sharedStore()).retryFinalization(sessionId);
    const std::vector<float> audio = mediacheck::firstChannel(completion.fileURL);
    EXPECT_TRUE(
        mediacheck::toneOnsetSeconds(audio, spec.system->frequency, spec.system->amplitude));
    EXPECT_EQ(entriesOf(folder()),
              (std::vector<std::string>{"recording-final.mp4", "session.json"}));
}

// Killed right after its start was answered: the raw video holds the first frame alone, in the
// fragment of its own that the writer cut at once, and the recording completes a frame long.
TEST_F(AbandonedCaptureTest, ARawVideoHoldingItsFirstFrameAloneCompletes) {
    leaveTheFirstFrameAlone();
    const RecordingCompletion completion =
        SessionFinalizer(sharedStore()).retryFinalization(sessionId);
    EXPECT_EQ(mediacheck::decodeErrors(completion.fileURL), "");
    EXPECT_NEAR(completion.durationMilliseconds, 33, 1);
    EXPECT_EQ(mediacheck::streamNumber(completion.fileURL, "v:0", "nb_frames"), 1);
}

// As a kill right after the start leaves it: the first frame alone, and the system audio and the
// microphone began only after it (their first buffers came 35 and 53 ms after that frame). The
// recording completes a frame long and silent; the side files lie outside it and go with the raw
// video.
TEST_F(AbandonedCaptureTest, AFirstFrameAloneWhoseSoundCameAfterItCompletesSilent) {
    leaveTheFirstFrameAlone();
    SessionManifest manifest = store().load(sessionId);
    const double videoStart = *manifest.videoStartTimeSeconds;
    manifest.systemAudioStartTimeSeconds = videoStart + 0.035;
    manifest.microphoneAudioStartTimeSeconds = videoStart + 0.053;
    store().save(manifest);
    for (const auto& [name, tone, start] :
         {std::tuple{"system.caf", *spec.system, *manifest.systemAudioStartTimeSeconds},
          std::tuple{"microphone.caf", *spec.microphone,
                     *manifest.microphoneAudioStartTimeSeconds}}) {
        fs::remove(folder() / name);
        fs::remove(CAFWriter::journalPath(folder() / name));
        leaveSideFileUnfinished(folder() / name, tone, start);
    }

    const RecordingCompletion completion =
        SessionFinalizer(sharedStore()).retryFinalization(sessionId);
    EXPECT_EQ(mediacheck::decodeErrors(completion.fileURL), "");
    EXPECT_EQ(mediacheck::streams(completion.fileURL), std::vector<std::string>{"video:h264"});
    EXPECT_EQ(mediacheck::streamNumber(completion.fileURL, "v:0", "nb_frames"), 1);
    EXPECT_EQ(store().load(sessionId).phase, Phase::completed);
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
