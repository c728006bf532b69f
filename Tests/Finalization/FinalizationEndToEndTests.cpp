// Sessions written and finalised by FinalizationSessionTool, a process of its own: the whole
// road from what a capture leaves to one verified file, and what kills and full disks leave.

#include "Artifacts/StoreFixture.hpp"
#include "Finalization/helpers/ChildProcess.hpp"
#include "Finalization/helpers/MediaCheck.hpp"
#include "Finalization/helpers/SessionChecks.hpp"
#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizer.hpp"

#include <cstring>
#include <sstream>

#include <sys/statvfs.h>

extern "C" {
#include <libavutil/log.h>
}

namespace wexi {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr const char* sessionId = "session_0D4C1B2A39485766A5B4C3D2E1F00718";
const std::string tool = WEXI_FINALIZATION_TOOL;

class FinalizationEndToEndTest : public StoreTest {
protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_ERROR);
        StoreTest::SetUp();
        // The tool's own store must see the same root.
        fs::create_directories(root_);
    }

    // A retry of the session completes with one video and one audio stream, and takes with it
    // everything an earlier attempt left: only the final file and the manifest remain.
    void expectARetryCompletes() {
        const RecordingCompletion completion =
            SessionFinalizer(sharedStore()).retryFinalization(sessionId);
        EXPECT_EQ(mediacheck::streams(completion.fileURL),
                  (std::vector<std::string>{"video:h264", "audio:aac"}));
        EXPECT_EQ(entriesOf(folder()),
                  (std::vector<std::string>{"recording-final.mp4", "session.json"}));
    }

    void writeSession(const std::string& id, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{tool, "write", root_.string(), id};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ChildProcess writer(argv);
        const auto line = writer.readLine(120s);
        ASSERT_TRUE(line && line->rfind("written ", 0) == 0) << line.value_or("(nothing)");
        ASSERT_EQ(writer.wait(), 0);
    }

    fs::path folder(const std::string& id = sessionId) { return root_ / id; }
};

TEST_F(FinalizationEndToEndTest, ASessionFromTheWritersBecomesOneVerifiedFile) {
    writeSession(sessionId);
    ChildProcess finalizer({tool, "finalize", root_.string(), sessionId});
    std::vector<std::string> lines;
    while (auto line = finalizer.readLine(120s))
        lines.push_back(*line);
    ASSERT_EQ(finalizer.wait(), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().rfind("progress ", 0), 0u) << lines.front();
    std::istringstream completed(lines.back());
    std::string word, path;
    long long milliseconds = 0, bytes = 0;
    completed >> word >> path >> milliseconds >> bytes;
    ASSERT_EQ(word, "completed") << lines.back();
    EXPECT_EQ(fs::path(path), folder() / "recording-final.mp4");
    EXPECT_NEAR(milliseconds, 3000, 40);
    EXPECT_EQ(bytes, static_cast<long long>(fs::file_size(path)));

    testmedia::expectFinalRecordingOf(path, {});

    const SessionManifest manifest = store().load(sessionId);
    EXPECT_EQ(manifest.phase, Phase::completed);
    EXPECT_EQ(entriesOf(folder()),
              (std::vector<std::string>{"recording-final.mp4", "session.json"}));
}

TEST_F(FinalizationEndToEndTest, AProcessKilledWhileFinalisingLeavesAFinalizableSession) {
    writeSession(sessionId);
    {
        ChildProcess finalizer(
            {tool, "finalize", root_.string(), sessionId, "--stall-at-progress"});
        const auto line = finalizer.readLine(120s);
        ASSERT_TRUE(line && line->rfind("progress ", 0) == 0) << line.value_or("(nothing)");
        finalizer.kill(SIGKILL);
        const int status = finalizer.wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    EXPECT_EQ(store().load(sessionId).phase, Phase::finalizing);
    const auto listed = store().recoverableSessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].sessionId, sessionId);
    EXPECT_EQ(listed[0].kind, RecoverableSession::Kind::finalizable);

    // What the killed run left (a mix, a staged file) goes with the retry.
    expectARetryCompletes();
}

TEST_F(FinalizationEndToEndTest, AKillAtAnyMomentLeavesASessionThatARetryCompletes) {
    const std::chrono::milliseconds delays[] = {0ms, 40ms, 120ms, 250ms, 500ms};
    int index = 0;
    for (const auto delay : delays) {
        const std::string id = "session_kill_" + std::to_string(index++);
        SCOPED_TRACE(id);
        writeSession(id, {"6", "640", "360"});
        {
            ChildProcess finalizer({tool, "finalize", root_.string(), id});
            std::this_thread::sleep_for(delay);
            finalizer.kill(SIGKILL);
            finalizer.wait();
        }
        // Killed before it began, mid-way, or after it ended: listed either way.
        const auto listed = store().recoverableSessions();
        const auto entry = std::find_if(listed.begin(), listed.end(), [&](const auto& session) {
            return session.sessionId == id;
        });
        ASSERT_NE(entry, listed.end());
        const RecordingCompletion completion =
            SessionFinalizer(sharedStore()).retryFinalization(id);
        EXPECT_EQ(mediacheck::streams(completion.fileURL),
                  (std::vector<std::string>{"video:h264", "audio:aac"}));
        EXPECT_NEAR(completion.durationMilliseconds, 6000, 40);
        EXPECT_EQ(store().load(id).phase, Phase::completed);
    }
}

TEST_F(FinalizationEndToEndTest, TheFinalFileIsOnDiskBeforeTheManifestSaysCompletedAndRawFilesGo) {
    writeSession(sessionId);
    const fs::path trace = base_ / "file-events.txt";
    ChildProcess finalizer(
        {tool, "finalize", root_.string(), sessionId},
        {"LD_PRELOAD=" + std::string(WEXI_FILE_EVENT_TRACE), "WEXI_FILE_TRACE=" + trace.string()});
    while (finalizer.readLine(120s)) {
    }
    ASSERT_EQ(finalizer.wait(), 0);

    std::vector<std::string> events;
    std::istringstream lines(readAll(trace));
    for (std::string line; std::getline(lines, line);)
        events.push_back(line);
    const fs::path session = fs::canonical(folder());
    const auto find = [&](const std::string& event, std::size_t from = 0) {
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i] == event)
                return i;
        }
        ADD_FAILURE() << "no event: " << event;
        return events.size();
    };
    const std::string staged = (session / "recording-staged.mp4").string();
    const std::string final = (session / "recording-final.mp4").string();
    const std::size_t stagedSynced = find("fsync " + staged);
    const std::size_t published = find("rename " + staged + " -> " + final);
    const std::size_t folderSynced = find("fsync " + session.string(), published);
    std::size_t completed = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].rfind("rename ", 0) == 0 && events[i].size() > std::strlen("/session.json") &&
            events[i].compare(events[i].size() - std::strlen("/session.json"), std::string::npos,
                              "/session.json") == 0)
            completed = i; // the last manifest save is the completed one
    }
    EXPECT_LT(stagedSynced, published);
    EXPECT_LT(published, folderSynced);
    EXPECT_LT(folderSynced, completed);
    for (const char* raw : {"raw-video.mp4", "system.caf", "microphone.caf"}) {
        SCOPED_TRACE(raw);
        EXPECT_GT(find("delete " + (session / raw).string()), completed);
    }
    EXPECT_EQ(store().load(sessionId).phase, Phase::completed);
}

class FullDiskTest : public FinalizationEndToEndTest {
protected:
    void SetUp() override {
        FinalizationEndToEndTest::SetUp();
        std::string whyNot;
        disk_ = TmpfsMount::mount(root_, "size=16m,mode=0700", whyNot);
        if (!disk_)
            GTEST_SKIP() << whyNot;
    }
    void TearDown() override {
        store_.reset();
        disk_.reset();
        FinalizationEndToEndTest::TearDown();
    }

    std::int64_t freeOnDisk() {
        struct statvfs info {};
        EXPECT_EQ(::statvfs(root_.c_str(), &info), 0);
        return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    }

    std::unique_ptr<TmpfsMount> disk_;
};

TEST_F(FullDiskTest, ASmallVolumeFailsTheRoomCheckWithTheMissingAmount) {
    // The store asks the real volume.
    store_ = std::make_shared<SessionArtifactStore>(root_, [this] { return now_; });
    writeSession(sessionId);
    const auto rawBytes = static_cast<std::int64_t>(fs::file_size(folder() / "raw-video.mp4"));
    std::optional<std::int64_t> missing;
    try {
        SessionFinalizer(sharedStore()).retryFinalization(sessionId);
    } catch (const SessionArtifactStoreError& error) {
        ASSERT_EQ(error.kind(), StoreKind::insufficientDiskSpace);
        missing = error.missingBytes();
    }
    ASSERT_TRUE(missing);
    // The manifest of the failure takes as many blocks as the one the check saw.
    EXPECT_NEAR(static_cast<double>(*missing),
                static_cast<double>(rawBytes + 200'000'000 - freeOnDisk()), 8192.0);
    EXPECT_EQ(FinalizationDiskBudget::formatted(*missing),
              std::to_string(*missing / 1'000'000) + " MB");
    EXPECT_EQ(store().load(sessionId).phase, Phase::recoverableFailure);
    EXPECT_TRUE(fs::exists(folder() / "raw-video.mp4"));
    EXPECT_FALSE(fs::exists(folder() / "recording-final.mp4"));
}

// However little room the filled volume leaves, the failure is recorded and nothing of the
// attempt stays behind.
TEST_F(FullDiskTest, AVolumeThatFillsUpDuringTheExportLeavesARecoverableFailure) {
    // A probe that promises room the volume does not have: the export itself runs out.
    freeBytes_ = 1'000'000'000'000;
    for (const std::int64_t leftFree : {std::int64_t{64 * 1024}, std::int64_t{0}}) {
        const std::string label = std::to_string(leftFree) + " bytes left";
        writeSession(sessionId);
        const std::string rawBefore = readAll(folder() / "raw-video.mp4");
        const std::vector<std::string> entriesBefore = entriesOf(folder());
        {
            std::ofstream filler(root_ / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (freeOnDisk() > leftFree && filler.write(block.data(), block.size()))
                filler.flush();
        }
        const Phase phaseBefore = store().load(sessionId).phase;
        EXPECT_ANY_THROW(SessionFinalizer(sharedStore()).retryFinalization(sessionId)) << label;
        // Failed, or (with no room even to begin) as it was: never left "finalizing".
        const Phase phase = store().load(sessionId).phase;
        EXPECT_TRUE(phase == Phase::recoverableFailure || phase == phaseBefore) << label;
        EXPECT_EQ(entriesOf(folder()), entriesBefore) << label;
        const auto listed = store().recoverableSessions();
        ASSERT_EQ(listed.size(), 1u) << label;
        EXPECT_EQ(listed[0].kind, RecoverableSession::Kind::finalizable) << label;
        EXPECT_EQ(readAll(folder() / "raw-video.mp4"), rawBefore) << label;

        // With room again the retry completes and clears what the failed attempt left.
        fs::remove(root_ / "filler");
        expectARetryCompletes();
        store().discard(sessionId);
    }
}

// The volume fills in the moment between the final file taking its name and the manifest that
// records it: the completion cannot be saved, so the failure is, and the final file goes with the
// attempt; the raw files stay and a retry with room completes.
TEST_F(FullDiskTest, AVolumeThatFillsOnceTheFileIsNamedLeavesNoFinalFileBehind) {
    bool filled = false;
    // The store reads its clock as it records the completion, after the rename.
    store_ = std::make_shared<SessionArtifactStore>(
        root_,
        [this, &filled] {
            if (!filled && fs::exists(folder() / "recording-final.mp4")) {
                filled = true;
                std::ofstream filler(root_ / "filler", std::ios::binary);
                const std::string block(4096, 'x');
                while (filler.write(block.data(), block.size()))
                    filler.flush();
            }
            return now_;
        },
        [this](const fs::path&) { return freeBytes_; });
    writeSession(sessionId);
    const std::string rawBefore = readAll(folder() / "raw-video.mp4");
    const std::vector<std::string> entriesBefore = entriesOf(folder());

    EXPECT_ANY_THROW(SessionFinalizer(sharedStore()).retryFinalization(sessionId));
    ASSERT_TRUE(filled) << "the final file never took its name";
    EXPECT_EQ(store().load(sessionId).phase, Phase::recoverableFailure);
    EXPECT_EQ(entriesOf(folder()), entriesBefore);
    EXPECT_EQ(readAll(folder() / "raw-video.mp4"), rawBefore);

    fs::remove(root_ / "filler");
    expectARetryCompletes();
}

} // namespace
} // namespace wexi
