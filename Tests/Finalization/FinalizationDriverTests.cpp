/*
 * Runs the session finaliser end to end on planted sessions with real media and checks what it
 * returns, what it leaves in the folder and what the manifest then says. A test plants a session
 * in the fixture's store, may damage or alter it, runs retryFinalization and reads the manifest
 * back from disk. The concurrency tests hold a run inside its export on a second thread while the
 * test thread calls the store or asks for a stop. They must release that run before they read its
 * result or join a thread that waits for it.
 */
#include "Artifacts/StoreFixture.hpp"
#include "Finalization/helpers/MediaCheck.hpp"
#include "Finalization/helpers/RealSession.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

namespace wexi {
namespace {

using namespace testing_support;

constexpr const char* sessionId = "session_5F0C2E7A9B1D4C3E8A6F0B2D4E6A8C1F";

class FinalizationDriverTest : public StoreTest {
protected:
    void SetUp() override {
        // FFmpeg's errors still reach the test output, its warnings do not.
        av_log_set_level(AV_LOG_ERROR);
        StoreTest::SetUp();
    }
    fs::path folder() { return root_ / sessionId; }
    SessionManifest manifestOnDisk() { return store().load(sessionId); }
};

TEST_F(FinalizationDriverTest, CompletesASessionAndDeletesItsRawFiles) {
    const testmedia::RealSessionSpec spec;
    testmedia::plantRealSession(store(), sessionId, spec);
    // Moved on after the planting, so that the updatedAt checked below can only have been written
    // by the finalisation.
    now_ = at(2026, 3, 1, 9, 30, 0);
    std::mutex mutex;
    std::vector<double> progress;
    const RecordingCompletion completion =
        SessionFinalizer(sharedStore()).retryFinalization(sessionId, [&](double value) {
            // Guards the vector should a report come from a thread other than the one that runs
            // the test.
            std::lock_guard lock(mutex);
            progress.push_back(value);
        });

    EXPECT_EQ(completion.fileURL, folder() / "recording-final.mp4");
    EXPECT_EQ(completion.fileSizeBytes,
              static_cast<std::int64_t>(fs::file_size(completion.fileURL)));
    EXPECT_NEAR(static_cast<double>(completion.durationMilliseconds),
                mediacheck::durationSeconds(completion.fileURL) * 1000.0, 1.0);
    EXPECT_NEAR(completion.durationMilliseconds, 3000, 30);
    EXPECT_FALSE(progress.empty());

    // Only the manifest and the final file are left; the manifest names no raw file.
    EXPECT_EQ(entriesOf(folder()),
              (std::vector<std::string>{"recording-final.mp4", "session.json"}));
    const SessionManifest manifest = manifestOnDisk();
    EXPECT_EQ(manifest.phase, Phase::completed);
    EXPECT_EQ(manifest.updatedAt, now_);
    EXPECT_EQ(manifest.finalRecordingPath, "recording-final.mp4");
    EXPECT_EQ(manifest.durationMilliseconds, completion.durationMilliseconds);
    EXPECT_EQ(manifest.fileSizeBytes, completion.fileSizeBytes);
    EXPECT_EQ(manifest.embeddedAudio, false);
    EXPECT_FALSE(manifest.rawVideoPath || manifest.systemAudioPath ||
                 manifest.microphoneAudioPath || manifest.videoStartTimeSeconds ||
                 manifest.systemAudioStartTimeSeconds || manifest.microphoneAudioStartTimeSeconds);

    // One H.264 and one AAC stream; each tone where it was recorded, at its own level.
    EXPECT_EQ(mediacheck::streams(completion.fileURL),
              (std::vector<std::string>{"video:h264", "audio:aac"}));
    const std::vector<float> audio = mediacheck::firstChannel(completion.fileURL);
    const auto onset = mediacheck::onsetSeconds(audio);
    ASSERT_TRUE(onset);
    EXPECT_NEAR(*onset, spec.systemOnset(), 0.005);
    // From 0.3 s to just before the microphone's onset the system tone sounds alone. A sine of
    // amplitude 0.25 has an RMS of 0.25 / sqrt(2), about 0.177, so a changed gain would show here.
    EXPECT_NEAR(mediacheck::rms(audio, 0.3, spec.microphoneOnset() - 0.05), 0.25 / std::sqrt(2.0),
                0.01);
    // With both tones sounding, their powers add: sqrt(0.177² + 0.177²) is 0.25. A mix that halved
    // each input would come out near 0.125 and fail.
    EXPECT_NEAR(mediacheck::rms(audio, spec.microphoneOnset() + 0.05, 2.5), 0.25, 0.015);
}

TEST_F(FinalizationDriverTest, CompletesAFinishedSessionAgainWithoutANewExport) {
    testmedia::plantRealSession(store(), sessionId, {});
    const RecordingCompletion first = SessionFinalizer(sharedStore()).retryFinalization(sessionId);
    struct stat before {};
    ASSERT_EQ(::stat(first.fileURL.c_str(), &before), 0);

    now_ = at(2026, 3, 2, 8, 0, 0);
    const RecordingCompletion again = SessionFinalizer(sharedStore()).retryFinalization(sessionId);
    // The clock has moved on, yet the completion is equal in every field that its comparison
    // covers; only the manifest's updatedAt follows the new time.
    EXPECT_EQ(again, first);
    struct stat after {};
    ASSERT_EQ(::stat(again.fileURL.c_str(), &after), 0);
    // A new export put in place of the old file would show as another inode, and one written into
    // the same file as another modification time, so the two checks go together.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    const SessionManifest manifest = manifestOnDisk();
    EXPECT_EQ(manifest.phase, Phase::completed);
    EXPECT_EQ(manifest.updatedAt, now_);
}

// A mono 16-bit WAV of exactly `frames` samples at 10 kHz: its container states a duration
// that is exact in decimal, so the rounding to milliseconds is what the test sees.
std::string silentWave(std::uint32_t frames) {
    // Writes the lowest byte first, as WAV wants: 10'000 is 0x2710 and becomes 10 27 00 00 in four
    // bytes.
    const auto le = [](std::uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    const std::uint32_t dataBytes = frames * 2;
    // The RIFF size counts all that follows it: 4 bytes for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the samples. Seven frames give 14 data bytes and a
    // size of 50. The byte rate of 20'000 is 10'000 samples of two bytes.
    return "RIFF" + le(36 + dataBytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(10'000, 4) + le(20'000, 4) + le(2, 2) + le(16, 2) + "data" + le(dataBytes, 4) +
           std::string(dataBytes, '\0');
}

// At 10 kHz ten frames make a millisecond: 123,456 frames are 12,345.6 ms and round up, 123,454
// are 12,345.4 ms and round down, and 7 are 0.7 ms and become 1. Cutting off the fraction would
// fail the first and last case, rounding up the second.
TEST_F(FinalizationDriverTest, MeasuresTheFinalFileInMillisecondsRoundedToNearest) {
    struct Case {
        std::uint32_t frames;
        std::int64_t milliseconds;
    };
    store().createSession(sessionId);
    for (const Case c : {Case{123'456, 12'346}, Case{123'454, 12'345}, Case{7, 1}}) {
        writeAll(folder() / "recording-final.mp4", silentWave(c.frames));
        SessionManifest manifest = manifestOnDisk();
        manifest.phase = Phase::completed;
        manifest.finalRecordingPath = "recording-final.mp4";
        store().save(manifest);
        const RecordingCompletion completion =
            SessionFinalizer(sharedStore()).retryFinalization(sessionId);
        EXPECT_EQ(completion.durationMilliseconds, c.milliseconds) << c.frames << " frames";
        // From the second case on, the manifest loaded above still carries the duration of the
        // case before, so this also shows that a completed session is measured anew.
        EXPECT_EQ(manifestOnDisk().durationMilliseconds, c.milliseconds);
    }
}

TEST_F(FinalizationDriverTest, RefusesToFinaliseWithoutRoomAndKeepsTheRawFiles) {
    testmedia::plantRealSession(store(), sessionId, {});
    // A raw video of 100,000,000 bytes (sparse) on a volume with 150,000,000 free bytes needs
    // 300,000,000: 150,000,000 are missing.
    fs::resize_file(folder() / "raw-video.mp4", 100'000'000);
    freeBytes_ = 150'000'000;
    // Caught by hand because the number of missing bytes is checked as well as the kind of error.
    try {
        SessionFinalizer(sharedStore()).retryFinalization(sessionId);
        FAIL() << "finalisation did not fail";
    } catch (const SessionArtifactStoreError& error) {
        EXPECT_EQ(error.kind(), StoreKind::insufficientDiskSpace);
        EXPECT_EQ(error.missingBytes(), 150'000'000);
    }
    EXPECT_EQ(manifestOnDisk().phase, Phase::recoverableFailure);
    EXPECT_EQ(entriesOf(folder()), (std::vector<std::string>{"microphone.caf", "raw-video.mp4",
                                                             "session.json", "system.caf"}));
    ASSERT_EQ(store().recoverableSessions().size(), 1u);
    EXPECT_EQ(store().recoverableSessions()[0].kind, RecoverableSession::Kind::finalizable);
}

TEST_F(FinalizationDriverTest, LeavesARecoverableFailureWhenACorruptSideFileFailsTheExport) {
    testmedia::plantRealSession(store(), sessionId, {});
    const std::string rawBefore = readAll(folder() / "raw-video.mp4");
    // The header survives; the packets in the middle of the file are noise.
    {
        // Opened for reading as well as writing, since opening for output alone would empty the
        // file. The block closes the stream, so the noise is on disk before the finalisation reads
        // it.
        std::fstream file(folder() / "system.caf", std::ios::binary | std::ios::in | std::ios::out);
        const auto size = static_cast<std::streamoff>(fs::file_size(folder() / "system.caf"));
        // The fixed seed gives the same noise on each run.
        std::mt19937 random(11);
        file.seekp(2'000);
        for (std::streamoff i = 2'000; i < size - 2'000; ++i)
            file.put(static_cast<char>(random()));
    }
    EXPECT_ANY_THROW(SessionFinalizer(sharedStore()).retryFinalization(sessionId));
    const SessionManifest manifest = manifestOnDisk();
    EXPECT_EQ(manifest.phase, Phase::recoverableFailure);
    EXPECT_EQ(manifest.rawVideoPath, "raw-video.mp4");
    EXPECT_EQ(readAll(folder() / "raw-video.mp4"), rawBefore);
    EXPECT_FALSE(fs::exists(folder() / "recording-final.mp4"));
    // The claim on the session must be given up when the export throws too, or a later retry would
    // be refused as already in progress.
    EXPECT_FALSE(store().isFinalizing(sessionId));
}

TEST_F(FinalizationDriverTest, RefusesWhatCannotBeFinalisedAndLeavesTheManifestAsItWas) {
    // A side file named with its start time that is gone.
    SessionManifest planted = testmedia::plantRealSession(store(), sessionId, {});
    fs::remove(folder() / "microphone.caf");
    EXPECT_EQ(storeErrorOf([&] { SessionFinalizer(sharedStore()).retryFinalization(sessionId); }),
              StoreKind::artifactMissing);
    // A refusal differs from a failed export: the whole manifest stays equal to the planted one,
    // and the phase does not become recoverableFailure.
    EXPECT_EQ(manifestOnDisk(), planted);

    // A session still capturing.
    planted.phase = Phase::capturing;
    store().save(planted);
    EXPECT_EQ(storeErrorOf([&] { SessionFinalizer(sharedStore()).retryFinalization(sessionId); }),
              StoreKind::artifactMissing);
    EXPECT_EQ(manifestOnDisk(), planted);
}

TEST_F(FinalizationDriverTest, FinalisesTheVideoAloneWhenASideFileHasNoStartTime) {
    testmedia::RealSessionSpec spec;
    spec.microphone.reset();
    SessionManifest planted = testmedia::plantRealSession(store(), sessionId, spec);
    // The manifest still names system.caf, but nothing says where its sound belongs on the video's
    // timeline, so it is left out and does not fail the run.
    planted.systemAudioStartTimeSeconds.reset();
    store().save(planted);
    const RecordingCompletion completion =
        SessionFinalizer(sharedStore()).retryFinalization(sessionId);
    EXPECT_EQ(mediacheck::streams(completion.fileURL), std::vector<std::string>{"video:h264"});
    // The side file the manifest named is deleted with the raw video.
    EXPECT_EQ(entriesOf(folder()),
              (std::vector<std::string>{"recording-final.mp4", "session.json"}));
}

// A finalisation run on a thread of its own, held inside its export (in its first progress
// callback) until released.
class HeldFinalization {
public:
    // Returns only once the run waits in its progress callback, so a test can count on an export
    // under way. The session must be one whose export reports progress, as that report is what
    // ends the wait here.
    HeldFinalization(std::shared_ptr<SessionArtifactStore> store, const std::string& id,
                     StopFlag stop = {}) {
        // Store, id and flag are captured by value because the thread outlives the constructor's
        // parameters. It starts in the body, when the members it uses through this are already
        // built.
        thread_ = std::thread([this, store, id, stop] {
            try {
                result = SessionFinalizer(store).retryFinalization(
                    id,
                    [this](double) {
                        std::unique_lock lock(mutex_);
                        running_ = true;
                        changed_.notify_all();
                        // Waiting gives up the mutex, which lets the constructor and finish() take
                        // it. released_ stays true once set, so later progress reports pass
                        // straight through.
                        changed_.wait(lock, [this] { return released_; });
                    },
                    stop);
            } catch (const std::exception& error) {
                // An exception that left the thread's function would end the whole test process,
                // so its text is kept for the test to compare.
                failure = error.what();
            }
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return running_; });
    }
    // Joins even when a failed assertion leaves the test early; destroying a thread that is still
    // joinable would terminate the process.
    ~HeldFinalization() { finish(); }

    // Lets the run go on and waits for its end.
    void finish() {
        {
            // Set under the mutex, so the change cannot fall between the waiting thread's check of
            // released_ and its going to sleep, which would lose the wake-up.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        // The destructor calls finish() again after a test has done so, and by then there is
        // nothing left to join.
        if (thread_.joinable())
            thread_.join();
    }

    // Both are written by the run's thread without the mutex. Read them only after finish(), whose
    // join makes the writes visible.
    std::optional<RecordingCompletion> result;
    std::string failure;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    bool released_ = false;
    std::thread thread_;
};

TEST_F(FinalizationDriverTest, RefusesASecondFinalisationOfASessionBeingFinalised) {
    testmedia::plantRealSession(store(), sessionId, {});
    HeldFinalization first(sharedStore(), sessionId);
    EXPECT_TRUE(store().isFinalizing(sessionId));
    EXPECT_EQ(storeErrorOf([&] { SessionFinalizer(sharedStore()).retryFinalization(sessionId); }),
              StoreKind::finalizationInProgress);
    // Other store calls go on meanwhile, and a sweep leaves the session alone.
    EXPECT_EQ(manifestOnDisk().phase, Phase::finalizing);
    EXPECT_TRUE(store().sweepUnrecoverable(now_ + 1000h).empty());
    first.finish();
    ASSERT_TRUE(first.result) << first.failure;
    EXPECT_FALSE(store().isFinalizing(sessionId));
    EXPECT_EQ(manifestOnDisk().phase, Phase::completed);
}

TEST_F(FinalizationDriverTest, DeletingASessionBeingFinalisedCancelsTheRunAndWaitsForIt) {
    testmedia::plantRealSession(store(), sessionId, {});
    HeldFinalization first(sharedStore(), sessionId);
    // Atomic because the test reads it while the deleting thread may be writing it.
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        store().discard(sessionId);
        deleted = true;
    });
    // The delete waits while the run is held inside its export.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(fs::exists(folder() / "raw-video.mp4"));
    // The release has to come before the join: discard waits for the run and the run waits for the
    // release, so joining the deleter first would hang.
    first.finish();
    deleter.join();
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(first.result);
    EXPECT_EQ(first.failure, "The finalisation was cancelled.");
    EXPECT_FALSE(fs::exists(folder()));
}

// Mended: the service's finaliser ignored the service's request to stop early, so deleting a
// session being finalised, or ending the process, waited for the whole export.
TEST_F(FinalizationDriverTest, ARunStopsEarlyWhenItsCallerAsks) {
    testmedia::plantRealSession(store(), sessionId, {});
    // Asked before the run begins: it stops at once.
    StopFlag early;
    early.request();
    EXPECT_ANY_THROW(SessionFinalizer(sharedStore()).retryFinalization(sessionId, {}, early));
    // Even a run stopped at its very start leaves the phase of a failed run, and the session can
    // be finalised again, as the next run shows.
    EXPECT_EQ(manifestOnDisk().phase, Phase::recoverableFailure);

    StopFlag stop;
    // The flag is copied into the constructor and again into the thread, so the request made on
    // this one reaches the run only because copies share their state.
    HeldFinalization first(sharedStore(), sessionId, stop);
    // Requested while the run is still held; after the release the export could finish before it
    // saw the request.
    stop.request();
    first.finish();
    EXPECT_FALSE(first.result);
    EXPECT_EQ(first.failure, "The finalisation was cancelled.");
    EXPECT_EQ(manifestOnDisk().phase, Phase::recoverableFailure);
    EXPECT_TRUE(fs::exists(folder() / "raw-video.mp4"));
    EXPECT_FALSE(fs::exists(folder() / "recording-final.mp4"));
    // The next run has a flag of its own.
    EXPECT_EQ(
        mediacheck::streams(SessionFinalizer(sharedStore()).retryFinalization(sessionId).fileURL),
        (std::vector<std::string>{"video:h264", "audio:aac"}));
}

} // namespace
} // namespace wexi
