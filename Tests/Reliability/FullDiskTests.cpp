// A session root on a small volume of its own (a real tmpfs) that fills up while the recorder
// writes to it: during a recording and during its finalisation; and two recorder processes on
// one session root. The recorder is driven as a host drives it.

#include "Artifacts/StoreFixture.hpp"
#include "RecordingRecovery.hpp"

#include <sys/resource.h>
#include <sys/statvfs.h>

namespace wexi::end_to_end {
namespace {

using testing_support::TmpfsMount;

// A tmpfs mounted at a session root for the length of a test, which the test fills to its last
// byte with a file beside the sessions and empties again.
class SmallVolume {
public:
    static std::unique_ptr<SmallVolume> mount(const fs::path& at, const std::string& size,
                                              std::string& whyNot) {
        auto mounted = TmpfsMount::mount(at, "size=" + size + ",mode=0700", whyNot);
        if (!mounted)
            return nullptr;
        return std::unique_ptr<SmallVolume>(new SmallVolume(at, std::move(mounted)));
    }

    // Writes the filler until the volume refuses more.
    void fill() {
        const int descriptor =
            ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(descriptor, 0);
        const std::string block(1 << 16, 'x');
        for (;;) {
            const ssize_t written = ::write(descriptor, block.data(), block.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
        }
        // The last bytes that a whole block did not fit.
        while (::write(descriptor, block.data(), 1) == 1) {
        }
        ::close(descriptor);
        EXPECT_EQ(freeBytes(), 0);
    }

    // Space returns: the filler goes and the volume grows to `size` (a tmpfs takes memory only
    // for what is written), enough for what a finalisation asks to find free.
    void makeRoom(const std::string& size) {
        fs::remove(filler());
        EXPECT_EQ(::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()), 0)
            << std::strerror(errno);
    }

    std::int64_t freeBytes() const {
        struct statvfs info {};
        EXPECT_EQ(::statvfs(at_.c_str(), &info), 0);
        return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    }

private:
    SmallVolume(fs::path at, std::unique_ptr<TmpfsMount> mounted)
        : at_(std::move(at)), mounted_(std::move(mounted)) {}
    // A name that is no session's.
    fs::path filler() const { return at_ / ".filler"; }

    const fs::path at_;
    const std::unique_ptr<TmpfsMount> mounted_;
};

// The names in a session folder, sorted.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string phaseOf(const fs::path& sessionFolder) {
    std::ifstream manifest(sessionFolder / "session.json");
    const std::string text{std::istreambuf_iterator<char>(manifest), {}};
    if (text.empty())
        return "(no manifest)";
    return parseJSONLine(text).at("phase").get<std::string>();
}

std::string snapshotState(Recorder& recorder) {
    const RecorderResult snapshot = recorder.ask("session.snapshot");
    return snapshot.ok ? *snapshot.value->object()->at("state").string() : "(no snapshot)";
}

// Waits until the session's manifest has the start times of its video and of `sideFiles` side
// files, which the recorder records as the first frame and buffers are written: the recording
// has pictures and sound. Answers when they were seen; none when they never came.
std::optional<Clock::time_point> waitForRecordedStarts(const fs::path& session, int sideFiles) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        std::ifstream manifest(session / "session.json");
        const std::string text{std::istreambuf_iterator<char>(manifest), {}};
        try {
            const Json value = parseJSONLine(text);
            int sideFilesStarted = 0;
            for (const char* key :
                 {"systemAudioStartTimeSeconds", "microphoneAudioStartTimeSeconds"}) {
                sideFilesStarted += value.contains(key) ? 1 : 0;
            }
            if (value.contains("videoStartTimeSeconds") && sideFilesStarted >= sideFiles)
                return Clock::now();
        } catch (const std::exception&) {
            // Read while it was replaced; the next reading sees it whole.
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Every thread of the process, and the threads they start from now on, at that nice value.
void setNice(pid_t process, int nice) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(process) + "/task")) {
        const auto thread = static_cast<id_t>(std::stol(task.path().filename().string()));
        ::setpriority(PRIO_PROCESS, thread, nice);
    }
}

// What a screen recording with system audio and a microphone leaves before it is finalised.
const std::vector<std::string> rawFiles = {"microphone.caf", "raw-video.mp4", "session.json",
                                           "system.caf"};

class FullDiskTest : public RecordingRecoveryTest {
protected:
    void SetUp() override {
        RecordingRecoveryTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    void TearDown() override {
        volume.reset();
        RecordingRecoveryTest::TearDown();
    }

    void mountVolume(const std::string& size) {
        std::string whyNot;
        volume = SmallVolume::mount(root, size, whyNot);
        ASSERT_TRUE(volume) << whyNot;
    }

    std::string sessionFolderText(const std::string& sessionId) {
        return describeSession(root / sessionId);
    }

    testing_support::TemporaryFolder folder{"full-disk"};
    const fs::path root = folder.path() / "sessions";
    std::unique_ptr<SmallVolume> volume;
    std::optional<testing_support::PreviewSocketListener> preview;
};

// The media files in a session folder: the raw video and the side files.
std::vector<std::string> mediaFilesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const std::string& name : entriesOf(folder)) {
        const std::string extension = fs::path(name).extension().string();
        if (extension == ".mp4" || extension == ".caf")
            names.push_back(name);
    }
    return names;
}

// The disk fills a few seconds into a recording (of the screen with system audio and a
// microphone, or of the camera with a microphone switched on into a side file): the recorder
// stops the recording itself and says why at once, keeps every file it wrote, and once space
// returns a retry gives the pictures and the sound up to the fault.
TEST_F(FullDiskTest, ADiskThatFillsDuringARecordingStopsItAndARetryKeepsItUpToTheFault) {
    for (const Recording recording : {Recording::screen, Recording::cameraMicrophoneSwitchedOn}) {
        const std::string name = "disk full while recording, " + std::string(nameOf(recording));
        mountVolume("40m");
        {
            Recorder recorder(root, recording);
            ASSERT_TRUE(recorder.started()) << name;
            const Started started = startRecording(recorder, recording, folder.path(), preview);
            const std::string& sessionId = started.sessionId;
            ASSERT_FALSE(sessionId.empty()) << name;
            const fs::path session = root / sessionId;
            const auto recordedFrom =
                waitForRecordedStarts(session, recording == Recording::screen ? 2 : 1);
            ASSERT_TRUE(recordedFrom) << name << ": " << sessionFolderText(sessionId);
            // The recording's length before the fault.
            std::this_thread::sleep_until(*recordedFrom + 3s);
            const double recordedUntilFull =
                std::chrono::duration<double>(Clock::now() - *recordedFrom).count();
            const std::vector<std::string> written = mediaFilesOf(session);
            volume->fill();

            const Json failed = recorder.waitForEvent("recording.failed");
            ASSERT_FALSE(failed.is_null()) << name << ": " << sessionFolderText(sessionId);
            EXPECT_EQ(failed.at("sessionId"), sessionId) << name;
            EXPECT_EQ(failed.at("error").at("code"), "INSUFFICIENT_DISK_SPACE") << name;
            EXPECT_EQ(snapshotState(recorder), "failed") << name;
            // The recording has ended already: there is nothing for the host to stop.
            const RecorderResult stopped =
                recorder.ask("recording.stop", R"("sessionId":")" + sessionId + "\"");
            ASSERT_TRUE(stopped.error) << name;
            EXPECT_EQ(rawValue(stopped.error->code), "NOT_RECORDING") << name;

            // Every file the recording wrote stays, holding what it wrote.
            EXPECT_EQ(written.size(), recording == Recording::screen ? 3u : 2u)
                << name << ": " << sessionFolderText(sessionId);
            EXPECT_EQ(mediaFilesOf(session), written) << name;
            for (const std::string& file : mediaFilesOf(session))
                EXPECT_GT(fs::file_size(session / file), 0u) << name << ": " << file;
            EXPECT_EQ(listed(recorder), (std::vector<std::pair<std::string, std::string>>{
                                            {sessionId, "finalizable"}}))
                << name << ": " << sessionFolderText(sessionId);

            volume->makeRoom("1g");
            const fs::path file = retry(recorder, sessionId);
            ASSERT_FALSE(file.empty()) << name << ": " << sessionFolderText(sessionId);
            const double keptAtLeast = recordedUntilFull - allowedLossSeconds;
            expectRecording(file, recording, keptAtLeast, name);
            EXPECT_GE(mediacheck::streamNumber(file, "a:0", "duration"), keptAtLeast) << name;
        }
        preview.reset();
        volume.reset();
    }
}

// The disk fills while a stopped recording is finalised (the recorder is held still while the
// filler takes the last byte, then let go): the failure is recorded in the manifest, nothing of
// the attempt stays behind, and once space returns a retry completes.
TEST_F(FullDiskTest, ADiskThatFillsDuringFinalisationLeavesARecoverableFailureAndNoStrayFile) {
    // Room for the finalisation's own check (the raw video's size and a margin), no more.
    mountVolume("260m");
    Recorder recorder(root, Recording::screen);
    ASSERT_TRUE(recorder.started());
    std::string sessionId;
    double recorded = 0;
    Json ended;
    // The export of a few seconds may outrun the recorder's halt; then another recording. The
    // recorder finishes at the lowest priority, so that on a busy machine the halt comes first.
    for (int attempt = 1; attempt <= 8; ++attempt) {
        recorder.forgetEvents();
        const Started started = startRecording(recorder, Recording::screen, folder.path(), preview);
        sessionId = started.sessionId;
        ASSERT_FALSE(sessionId.empty());
        const auto recordedFrom = waitForRecordedStarts(root / sessionId, 2);
        ASSERT_TRUE(recordedFrom) << sessionFolderText(sessionId);
        std::this_thread::sleep_until(*recordedFrom + 5s);
        recorded = std::chrono::duration<double>(Clock::now() - *recordedFrom).count();
        setNice(recorder.process().pid(), 19);
        ASSERT_TRUE(recorder.send("recording.stop", R"("sessionId":")" + sessionId + "\""));
        const Json exporting = recorder.waitForEvent([](const Json& event) {
            return event.at("event") == "finalization.progress" &&
                   event.at("progress").get<double>() > 0;
        });
        ASSERT_FALSE(exporting.is_null());
        ::kill(recorder.process().pid(), SIGSTOP);
        volume->fill();
        ::kill(recorder.process().pid(), SIGCONT);
        ended = recorder.waitForEvent([](const Json& event) {
            return event.at("event") == "recording.completed" ||
                   event.at("event") == "recording.failed";
        });
        ASSERT_FALSE(ended.is_null());
        setNice(recorder.process().pid(), 0);
        if (ended.at("event") == "recording.failed")
            break;
        EXPECT_TRUE(recorder.ask("recovery.delete", R"("sessionId":")" + sessionId + "\"").ok);
        volume->makeRoom("260m");
    }
    ASSERT_EQ(ended.at("event"), "recording.failed") << "every export finished before the halt";
    EXPECT_EQ(ended.at("sessionId"), sessionId);
    EXPECT_EQ(snapshotState(recorder), "failed");
    const fs::path session = root / sessionId;
    EXPECT_EQ(phaseOf(session), "recoverableFailure") << sessionFolderText(sessionId);
    EXPECT_EQ(entriesOf(session), rawFiles) << sessionFolderText(sessionId);

    volume->makeRoom("1g");
    EXPECT_EQ(listed(recorder),
              (std::vector<std::pair<std::string, std::string>>{{sessionId, "finalizable"}}));
    recorder.forgetEvents();
    const fs::path file = retry(recorder, sessionId);
    ASSERT_FALSE(file.empty()) << sessionFolderText(sessionId);
    expectRecording(file, Recording::screen, recorded - 1.0, "disk full while finalising");
}

// Two recorder processes on one session root: the session one of them records is not offered
// by the other, whose retry and delete of it are refused with the reason and change nothing;
// once the first has finished it, the other lists it.
// A suite of its own: each test file has its own copy of the shared fixture.
using TwoProcessesTest = RecordingRecoveryTest;

TEST_F(TwoProcessesTest, ASessionThatAnotherProcessRecordsIsRefusedWithTheReason) {
    const testing_support::TemporaryFolder folder{"two-processes"};
    const fs::path root = folder.path() / "sessions";
    std::optional<testing_support::PreviewSocketListener> preview;
    Recorder recording(root, Recording::screen);
    Recorder other(root, Recording::screen);
    ASSERT_TRUE(recording.started());
    ASSERT_TRUE(other.started());
    const Started started = startRecording(recording, Recording::screen, folder.path(), preview);
    const std::string& sessionId = started.sessionId;
    ASSERT_FALSE(sessionId.empty());
    // A recording with pictures and sound, which its stop finalises.
    ASSERT_TRUE(waitForRecordedStarts(root / sessionId, 2)) << describeSession(root / sessionId);

    EXPECT_EQ(listed(other), (std::vector<std::pair<std::string, std::string>>{}));
    for (const std::string command : {"recording.retry-finalization", "recovery.delete"}) {
        const RecorderResult refused = other.ask(command, R"("sessionId":")" + sessionId + "\"");
        ASSERT_TRUE(refused.error) << command;
        EXPECT_EQ(rawValue(refused.error->code), "ALREADY_RECORDING") << command;
        EXPECT_EQ(refused.error->diagnostic.value_or(""),
                  "Another recorder process is recording or finalizing this session.")
            << command;
    }
    EXPECT_EQ(snapshotState(other), "idle");
    EXPECT_EQ(snapshotState(recording), "recording");

    ASSERT_TRUE(recording.ask("recording.stop", R"("sessionId":")" + sessionId + "\"").ok);
    const Json completed = recording.waitForEvent("recording.completed");
    ASSERT_FALSE(completed.is_null()) << describeSession(root / sessionId);
    EXPECT_EQ(listed(other),
              (std::vector<std::pair<std::string, std::string>>{{sessionId, "completed"}}));
}

} // namespace
} // namespace wexi::end_to_end
