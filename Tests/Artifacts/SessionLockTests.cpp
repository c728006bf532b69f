// Sessions shared by several recorder processes on one root, and captures whose process ended
// during the recording. Another process's lock is taken here through a descriptor of the test's
// own: flock locks belong to the open file, so it conflicts with the store's as another
// process's would.

#include "Platform/Base/PosixFiles.hpp"
#include "StoreFixture.hpp"

#include <sys/file.h>

namespace wexi {
namespace {

using namespace testing_support;

class SessionLockTest : public StoreTest {
protected:
    // Holds a session's lock as another recorder process would while it records.
    class LockHeldElsewhere {
    public:
        explicit LockHeldElsewhere(const fs::path& folder)
            : descriptor_(
                  ::open((folder / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
            EXPECT_EQ(::flock(descriptor_.get(), LOCK_EX | LOCK_NB), 0) << folder;
        }

    private:
        posix::UniqueFd descriptor_;
    };

    bool lockIsFree(const std::string& id) {
        const posix::UniqueFd descriptor(
            ::open((root_ / id / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0)
            return false;
        ::flock(descriptor.get(), LOCK_UN);
        return true;
    }

    // A raw video as a fragmented MP4 writer leaves it: the movie box first, then fragments
    // (a fragment box and its media data), the last one possibly cut short.
    static std::string box(const char* type, std::size_t bodyBytes) {
        const std::size_t size = bodyBytes + 8;
        std::string bytes{char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
        return bytes + type + std::string(bodyBytes, '\0');
    }
    static std::string fragmentedVideo(int wholeFragments, bool cutFragmentAfter) {
        std::string bytes = box("ftyp", 16) + box("moov", 600);
        for (int index = 0; index < wholeFragments; ++index)
            bytes += box("moof", 100) + box("mdat", 4000);
        if (cutFragmentAfter)
            bytes += (box("moof", 100) + box("mdat", 4000)).substr(0, 2000);
        return bytes;
    }

    // A session left "capturing" as its process left it when it ended.
    SessionManifest plantCapture(const std::string& id, WallTime updatedAt,
                                 const std::string& rawVideo, bool startKnown) {
        SessionManifest manifest = plant(id, Phase::capturing, updatedAt);
        writeAll(root_ / id / "raw-video.mp4", rawVideo);
        if (startKnown)
            manifest.videoStartTimeSeconds = 1234.5;
        store().save(manifest);
        return manifest;
    }

    std::vector<std::string> listedFinalizable() {
        std::vector<std::string> ids;
        for (const auto& session : store().recoverableSessions()) {
            if (session.kind == RecoverableSession::Kind::finalizable)
                ids.push_back(session.sessionId);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(SessionLockTest, ACaptureWhoseProcessEndedIsFinalizableOnceAWholeFragmentIsOnDisk) {
    struct Case {
        const char* id;
        std::string rawVideo;
        bool startKnown;
        bool listed;
    };
    const Case cases[] = {
        {"wholeFragment", fragmentedVideo(1, false), true, true},
        {"wholeFragmentThenACutOne", fragmentedVideo(2, true), true, true},
        {"startTimeUnknown", fragmentedVideo(2, false), false, false},
        {"movieBoxOnly", fragmentedVideo(0, false), true, false},
        {"firstFragmentCut", fragmentedVideo(0, true), true, false},
        {"notAnMP4", "raw", true, false},
    };
    for (const Case& c : cases)
        plantCapture(c.id, now_ - 1h, c.rawVideo, c.startKnown);
    // The same as the first, but still recorded: by another process, and by this one.
    plantCapture("recordedElsewhere", now_ - 1h, fragmentedVideo(1, false), true);
    const LockHeldElsewhere elsewhere(root_ / "recordedElsewhere");
    plantCapture("recordedHere", now_ - 1h, fragmentedVideo(1, false), true);
    store().markLive("recordedHere");

    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (c.listed)
            expected.push_back(c.id);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listedFinalizable(), expected);
    for (const Case& c : cases)
        EXPECT_EQ(store().isAbandonedCapture(store().load(c.id)), c.listed) << c.id;

    // Kept by the sweep like any finalizable session: 31 days, where an unrecoverable capture
    // goes after one.
    EXPECT_EQ(store().sweepUnrecoverable(now_ + 23h),
              (std::vector<std::string>{"firstFragmentCut", "movieBoxOnly", "notAnMP4",
                                        "startTimeUnknown"}));
    EXPECT_TRUE(store().sweepUnrecoverable(now_ + 29 * 24h).empty());
    EXPECT_EQ(store().sweepUnrecoverable(now_ + 31 * 24h),
              (std::vector<std::string>{"wholeFragment", "wholeFragmentThenACutOne"}));
}

TEST_F(SessionLockTest, ASessionLockedByAnotherProcessIsNeitherListedSweptFinalisedNorDeleted) {
    plant("ready", Phase::artifactsReady, now_ - 40 * 24h);
    plant("done", Phase::completed, now_ - 40 * 24h);
    plant("stale", Phase::capturing, now_ - 48h);
    std::optional<LockHeldElsewhere> ready(std::in_place, root_ / "ready");
    std::optional<LockHeldElsewhere> done(std::in_place, root_ / "done");
    std::optional<LockHeldElsewhere> stale(std::in_place, root_ / "stale");

    EXPECT_TRUE(store().recoverableSessions().empty());
    EXPECT_TRUE(store().sweepUnrecoverable(now_ - 24h).empty());
    EXPECT_EQ(storeErrorOf([&] { store().discard("ready"); }), StoreKind::sessionInUse);
    EXPECT_EQ(storeErrorOf([&] { (void)store().beginFinalization("ready", StopFlag()); }),
              StoreKind::sessionInUse);
    EXPECT_TRUE(fs::exists(root_ / "ready" / "raw-video.mp4"));
    // Refused, the session is no more held here than before.
    EXPECT_FALSE(store().isFinalizing("ready"));

    // The other process ends: its sessions are this store's to judge again.
    ready.reset();
    done.reset();
    stale.reset();
    EXPECT_EQ(store().sweepUnrecoverable(now_ - 24h),
              (std::vector<std::string>{"done", "ready", "stale"}));
}

TEST_F(SessionLockTest, ThisProcessHoldsTheLockWhileItRecordsOrFinalisesASession) {
    plant("s", Phase::preparing, now_);
    store().markLive("s");
    EXPECT_FALSE(lockIsFree("s"));
    {
        // Stopping a recording hands it to its finalisation; both hold the one lock.
        const auto mark = store().beginFinalization("s", StopFlag());
        store().clearLive("s");
        EXPECT_FALSE(lockIsFree("s"));
    }
    EXPECT_TRUE(lockIsFree("s"));
    {
        const LockHeldElsewhere elsewhere(root_ / "s");
        EXPECT_EQ(storeErrorOf([&] { store().markLive("s"); }), StoreKind::sessionInUse);
    }
    EXPECT_FALSE(store().isLive("s"));
    // Deleting takes the lock too; the folder goes with it.
    store().discard("s");
    EXPECT_FALSE(fs::exists(root_ / "s"));
}

} // namespace
} // namespace wexi
