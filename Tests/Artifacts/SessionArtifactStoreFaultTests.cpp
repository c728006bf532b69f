// Faults planted on disk: links, folders that cannot be removed, races, a full volume, a
// process killed while saving.
#include "StoreFixture.hpp"

#include <atomic>
#include <csignal>
#include <random>
#include <thread>

#include <sys/wait.h>

namespace wexi {
namespace {

using namespace testing_support;

using StoreFaults = StoreTest;

TEST_F(StoreFaults, SessionFolderThatIsALinkIsRefusedEverywhere) {
    // At 40 days the session is past both sweep limits, the 24 hours passed below and the 30 extra
    // days that recoverable sessions get. A real folder of this age would be deleted, so the empty
    // sweep result further down is owed to the link alone.
    SessionManifest manifest = plant("s1", Phase::artifactsReady, now_ - 40 * 24h);
    // The whole folder moves, so the link leads to a valid manifest and a real video. A refusal
    // can then only come from the link and not from a missing file.
    fs::rename(root_ / "s1", outside_ / "s1");
    fs::create_directory_symlink(outside_ / "s1", root_ / "s1");
    const std::string before = readAll(outside_ / "s1" / "session.json");

    manifest.phase = Phase::finalizing;
    EXPECT_EQ(storeErrorOf([&] { store().save(manifest); }), StoreKind::pathEscapesSessionRoot);
    EXPECT_EQ(storeErrorOf([&] { store().load("s1"); }), StoreKind::pathEscapesSessionRoot);
    EXPECT_EQ(storeErrorOf([&] { store().artifactURL("raw-video.mp4", "s1"); }),
              StoreKind::pathEscapesSessionRoot);
    EXPECT_EQ(storeErrorOf([&] { store().markRecoverableFailure("s1"); }),
              StoreKind::pathEscapesSessionRoot);
    EXPECT_EQ(storeErrorOf([&] { store().discard("s1"); }), StoreKind::pathEscapesSessionRoot);
    // The two calls that walk the root pass over the link instead of throwing, so one bad entry
    // doesn't stop the others from being listed or swept.
    EXPECT_TRUE(store().recoverableSessions().empty());
    EXPECT_TRUE(store().sweepUnrecoverable(now_ - 24h).empty());

    // Neither the discard nor the sweep removed the link itself, and the refused save and failure
    // mark left the manifest behind it byte for byte as it was.
    EXPECT_TRUE(fs::is_symlink(root_ / "s1"));
    EXPECT_EQ(readAll(outside_ / "s1" / "session.json"), before);
    EXPECT_TRUE(fs::exists(outside_ / "s1" / "raw-video.mp4"));

    // A link planted where a new session goes is refused by the folder's creation itself.
    fs::create_directory(outside_ / "target");
    fs::create_directory_symlink(outside_ / "target", root_ / "s2");
    // The link already takes the name, so the caller gets the same kind as for an id that is in
    // use.
    EXPECT_EQ(storeErrorOf([&] { store().createSession("s2"); }), StoreKind::invalidSessionId);
    EXPECT_TRUE(fs::is_empty(outside_ / "target"));
}

TEST_F(StoreFaults, ManifestThatIsALinkIsNotFollowed) {
    const SessionManifest manifest = store().createSession("s1");
    fs::rename(root_ / "s1" / "session.json", outside_ / "elsewhere.json");
    fs::create_symlink(outside_ / "elsewhere.json", root_ / "s1" / "session.json");
    const std::string before = readAll(outside_ / "elsewhere.json");

    // The target is a complete manifest for this very id, so reading through the link would have
    // succeeded. The link is refused whatever it points to.
    EXPECT_EQ(storeErrorOf([&] { store().load("s1"); }), StoreKind::pathEscapesSessionRoot);
    // Saving replaces the link itself; the file it pointed to is not written.
    store().save(manifest);
    EXPECT_FALSE(fs::is_symlink(root_ / "s1" / "session.json"));
    EXPECT_EQ(store().load("s1"), manifest);
    EXPECT_EQ(readAll(outside_ / "elsewhere.json"), before);
}

TEST_F(StoreFaults, DeletesRemoveLinksWithoutFollowingThem) {
    writeAll(outside_ / "keep" / "precious.mp4", "keep");
    // Three depths are covered: a folder link at the top, a file link one level down, and a link
    // two levels down to the parent of "keep". A delete that descended through any of them would
    // reach precious.mp4.
    const auto plantLinks = [&](const std::string& id) {
        fs::create_directory_symlink(outside_ / "keep", root_ / id / "dirlink");
        fs::create_directories(root_ / id / "nested" / "deeper");
        fs::create_symlink(outside_ / "keep" / "precious.mp4", root_ / id / "nested" / "filelink");
        fs::create_directory_symlink(outside_, root_ / id / "nested" / "deeper" / "up");
    };
    plant("discarded", Phase::artifactsReady, now_);
    plantLinks("discarded");
    plant("swept", Phase::capturing, now_ - 48h);
    plantLinks("swept");

    store().discard("discarded");
    EXPECT_EQ(store().sweepUnrecoverable(now_ - 24h), std::vector<std::string>{"swept"});
    // An empty root shows that the links and the nested real folders went too, so a link is
    // unlinked like a file and doesn't make the delete stop halfway.
    EXPECT_TRUE(fs::is_empty(root_));
    EXPECT_EQ(readAll(outside_ / "keep" / "precious.mp4"), "keep");
}

TEST_F(StoreFaults, ConcurrentCreationOfOneIdHasOneWinner) {
    // Two stores on one root stand for two processes; each id is raced by every thread.
    store();
    // The bare store() call above is made before any thread exists, so the racers find the first
    // store ready and don't compete to set it up.
    SessionArtifactStore other(root_, [this] { return now_; });
    constexpr int threads = 8;
    constexpr int ids = 25;
    std::atomic<int> wins[ids] = {};
    std::atomic<int> refusals{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> racers;
    for (int t = 0; t < threads; ++t) {
        racers.emplace_back([&, t] {
            // Even threads share one store and odd threads the other, four each. Ids are therefore
            // contested both inside one object, where a mutex could help, and between two objects,
            // where only the file system can decide.
            SessionArtifactStore& mine = t % 2 == 0 ? store() : other;
            ready.fetch_add(1);
            // Spinning until all eight have arrived makes them start together. Without it an early
            // thread could create all its ids before the last one was even spawned.
            while (ready.load() < threads) {
            }
            for (int i = 0; i < ids; ++i) {
                try {
                    mine.createSession("race" + std::to_string(i));
                    wins[i].fetch_add(1);
                } catch (const SessionArtifactStoreError& error) {
                    // Another kind of store error is not counted and shows up as a shortfall in
                    // the total below. Any other exception type would leave the thread function
                    // and end the process.
                    if (error.kind() == StoreKind::invalidSessionId) {
                        refusals.fetch_add(1);
                    }
                }
            }
        });
    }
    for (auto& racer : racers) {
        racer.join();
    }
    for (int i = 0; i < ids; ++i) {
        EXPECT_EQ(wins[i].load(), 1) << i;
        EXPECT_EQ(store().load("race" + std::to_string(i)).phase, Phase::preparing);
    }
    // Eight threads try 25 ids, 200 attempts in all: 25 win and 7 * 25 = 175 must be refused.
    EXPECT_EQ(refusals.load(), (threads - 1) * ids);
}

TEST_F(StoreFaults, SweepNeverRemovesALiveSession) {
    plant("recording", Phase::capturing, now_ - 72h);
    // Live before its manifest exists.
    const std::string justCreated = "session_5F0C2E7A9B1D4C3E8A6F0B2D4E6A8C1F";
    fs::create_directory(root_ / justCreated);
    // With no manifest to read a date from, the folder's own modification date gives the age, so
    // it is set back by hand.
    setModificationDate(root_ / justCreated, now_ - 72h);
    // Same phase and age as "recording" but never marked, so its removal proves that the mark, and
    // not the date, spares the other two.
    plant("dead", Phase::capturing, now_ - 72h);
    store().markLive("recording");
    store().markLive(justCreated);
    EXPECT_TRUE(store().isLive("recording"));

    EXPECT_EQ(store().sweepUnrecoverable(now_ - 24h), std::vector<std::string>{"dead"});
    EXPECT_TRUE(fs::exists(root_ / "recording" / "raw-video.mp4"));
    EXPECT_TRUE(fs::exists(root_ / justCreated));

    store().clearLive("recording");
    store().clearLive(justCreated);
    EXPECT_FALSE(store().isLive("recording"));
    // Nothing but the marks has changed since the last sweep, and now both sessions go. Clearing a
    // mark gives no new grace period.
    EXPECT_EQ(store().sweepUnrecoverable(now_ - 24h),
              (std::vector<std::string>{"recording", justCreated}));
}

TEST_F(StoreFaults, SweepLogsAndSkipsAFolderItCannotRemove) {
    plant("a-old", Phase::capturing, now_ - 48h);
    plant("b-stuck", Phase::capturing, now_ - 48h);
    plant("c-old", Phase::capturing, now_ - 48h);
    const fs::path stuck = root_ / "b-stuck" / "busy";
    // Declared outside the branch so that the mount lasts through the sweep and the checks after
    // it.
    std::unique_ptr<TmpfsMount> mount;
    if (::geteuid() == 0) {
        // Root removes anything it may write to, but not a folder that is a mount point.
        std::string whyNot;
        mount = TmpfsMount::mount(stuck, "size=64k", whyNot);
        if (!mount) {
            GTEST_SKIP() << whyNot;
        }
        writeAll(stuck / "inside.bin", "x");
    } else {
        // The file is written before the folder loses its write permission. Mode 0500 then keeps a
        // user other than root from unlinking it, so the folder can't be emptied.
        writeAll(stuck / "inside.bin", "x");
        fs::permissions(stuck, fs::perms(0500));
    }

    // The stuck folder sorts between the other two, so "c-old" in the result shows that the sweep
    // went on after the failure. Ids that could not be removed are left out.
    EXPECT_EQ(store().sweepUnrecoverable(now_ - 24h), (std::vector<std::string>{"a-old", "c-old"}));
    EXPECT_EQ(entriesOf(root_), std::vector<std::string>{"b-stuck"});
    EXPECT_TRUE(fs::exists(stuck));
    mount.reset();
}

TEST_F(StoreFaults, SaveOnAFullVolumeFailsAndKeepsThePreviousManifest) {
    std::string whyNot;
    const auto mount = TmpfsMount::mount(base_ / "disk", "size=64k", whyNot);
    if (!mount) {
        GTEST_SKIP() << whyNot;
    }
    // root_ changes before this test's first store() call, so the session is created on the small
    // mount.
    root_ = base_ / "disk" / "root";
    const SessionManifest first = store().createSession("s1");
    {
        std::ofstream filler(base_ / "disk" / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        // At most 64 * 4096 bytes, 256 KiB, are offered to a 64 KiB volume. A failed write or
        // flush sets the stream's error state, which makes the next write fail and ends the loop.
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
            filler.flush();
        }
    }
    SessionManifest next = first;
    next.phase = Phase::capturing;
    next.rawVideoPath = "raw-video.mp4";
    try {
        store().save(next);
        ADD_FAILURE() << "saved on a full volume";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
    }
    // The file keeps whole seconds only, so the expected value goes through the same encoding
    // before it is compared.
    EXPECT_EQ(store().load("s1"), SessionManifest::decode(first.encoded()));
    EXPECT_EQ(entriesOf(root_ / "s1"), std::vector<std::string>{"session.json"});

    fs::remove(base_ / "disk" / "filler");
    // The same store and manifest succeed once there is room, so the failed attempt left nothing
    // behind that blocks a later save.
    store().save(next);
    EXPECT_EQ(store().load("s1").phase, Phase::capturing);
    // store_ belongs to the fixture and outlives the local mount, so the store is dropped before
    // the volume goes away.
    store_.reset();
}

// A finalisation that filled the volume (or lost its room to another writer) still records its
// failure, and leaves no mark of its own beside the manifest.
TEST_F(StoreFaults, AFinalisationThatFailsOnAFullVolumeIsStillRecordedAsFailed) {
    std::string whyNot;
    const auto mount = TmpfsMount::mount(base_ / "disk", "size=64k", whyNot);
    if (!mount) {
        GTEST_SKIP() << whyNot;
    }
    root_ = base_ / "disk" / "root";
    SessionManifest ready = store().createSession("s1");
    ready.phase = Phase::artifactsReady;
    ready.rawVideoPath = "raw-video.mp4";
    ready.videoStartTimeSeconds = 12.5;
    store().save(ready);
    // Marked while there is still room; the manifest it returns is the one handed to
    // failFinalization later.
    const SessionManifest finalizing = store().markFinalizing(ready);
    EXPECT_EQ(store().load("s1").phase, Phase::finalizing);
    {
        std::ofstream filler(base_ / "disk" / "filler", std::ios::binary);
        const std::string block(512, 'f');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    // If an ordinary save still fitted, the rest would prove nothing about a full volume, so the
    // test stops here.
    ASSERT_THROW(store().save(ready), std::system_error) << "the volume is not full";

    store().failFinalization(finalizing);
    const SessionManifest failed = store().load("s1");
    EXPECT_EQ(failed.phase, Phase::recoverableFailure);
    EXPECT_EQ(failed.rawVideoPath, "raw-video.mp4");
    EXPECT_EQ(failed.videoStartTimeSeconds, 12.5);
    EXPECT_EQ(entriesOf(root_ / "s1"), std::vector<std::string>{"session.json"});

    // With room, the failure is saved as it happens, and again nothing else stays.
    fs::remove(base_ / "disk" / "filler");
    store().failFinalization(store().markFinalizing(failed));
    EXPECT_EQ(store().load("s1").phase, Phase::recoverableFailure);
    EXPECT_EQ(entriesOf(root_ / "s1"), std::vector<std::string>{"session.json"});
    store_.reset();
}

TEST_F(StoreFaults, ProcessKilledWhileSavingLeavesAWholeManifest) {
    const SessionManifest first = store().createSession("s1");
    // A fixed seed repeats the same delays in every run, though where the kill lands still depends
    // on scheduling.
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SessionManifest manifest = first;
            for (std::int64_t n = 0;; ++n) {
                manifest.durationMilliseconds = n;
                // The path length runs from 1 to 200 and starts over (n = 199 gives 200, n = 200
                // gives 1), so manifests differ in size and a file overwritten in place could show
                // a torn end.
                manifest.rawVideoPath = std::string(static_cast<std::size_t>(n % 200 + 1), 'r');
                // An exception must not carry the child back into the test runner, so it leaves
                // through _exit with code 2.
                try {
                    store().save(manifest);
                } catch (...) {
                    ::_exit(2);
                }
            }
        }
        ::usleep(static_cast<useconds_t>(random() % 3000));
        ::kill(child, SIGKILL);
        // Waiting for the child means no writer is left when the manifest is loaded. The folder is
        // not cleaned between rounds, so the next child saves over whatever this kill left.
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that ended through _exit(2) was not signalled, so a failing save can't pass for
        // a kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own";
        const SessionManifest loaded = store().load("s1");
        EXPECT_EQ(loaded.sessionId(), "s1");
    }
}

} // namespace
} // namespace wexi
