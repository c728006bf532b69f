// The session root through the program, as another program or a damaged disk can leave it: the
// recorder removes only its own sessions, whatever else the root holds, and can remove any of
// them, however deep their folders or whatever stands in the place of their lock.

#include "Platform/Base/PosixFiles.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RunningRecorder.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi::end_to_end {
namespace {

using namespace std::chrono_literals;
using Code = RecorderStableErrorCode;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives the entry, and everything below a folder, a modification date `age` in the past; links
// are dated themselves, not followed.
void dateBack(const fs::path& path, std::chrono::hours age) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             (std::chrono::system_clock::now() - age).time_since_epoch())
                             .count();
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A store on the program's root whose clock stands `age` in the past, to plant sessions of then.
SessionArtifactStore storeOf(const fs::path& root, std::chrono::hours age = 0h) {
    const WallTime then = std::chrono::system_clock::now() - age;
    return SessionArtifactStore(root, [then] { return then; });
}

// A session whose capture finished: finalizable, so that only a delete removes it.
void plantFinalizable(SessionArtifactStore& store, const std::string& id) {
    SessionManifest manifest = store.createSession(id);
    manifest.phase = SessionManifest::Phase::artifactsReady;
    manifest.rawVideoPath = "raw-video.mp4";
    manifest.videoStartTimeSeconds = 0;
    writeFile(store.sessionDirectory(id) / "raw-video.mp4", "raw");
    store.save(manifest);
}

// A session whose process ended during its recording, long ago: the sweep's to remove.
void plantAbandoned(SessionArtifactStore& store, const std::string& id) {
    SessionManifest manifest = store.createSession(id);
    manifest.phase = SessionManifest::Phase::capturing;
    store.save(manifest);
}

// Folders nested `depth` deep under `folder`, each named "d", with a file every thousand levels;
// made with one folder open at a time, since the path is far longer than any path may be.
void plantDeepTree(const fs::path& folder, int depth) {
    posix::UniqueFd current = posix::openDirectory(folder);
    for (int level = 0; level < depth; ++level) {
        posix::makeDirectoryAt(current.get(), "d", 0700);
        current = posix::openDirectoryAt(current.get(), "d");
        if (level % 1000 == 0) {
            posix::writeFileAtomicallyAt(current.get(), "frame.bin", "x", 0600);
        }
    }
}

void expectAnswered(const RecorderResult& result, std::string_view what) {
    EXPECT_TRUE(result.ok) << what << ": "
                           << (result.error ? result.error->encode().dump() : "no answer");
}

TEST(SessionRootThroughProgram, TheSweepRemovesOldSessionsAndLeavesTheUsersOwnFoldersAlone) {
    RunningRecorder recorder;
    const fs::path root = recorder.root.root();
    // A videos folder chosen as the root: the user's folders, whose names pass the id rule.
    const std::map<fs::path, std::string> usersFiles = {
        {"Holiday2019/beach.mp4", "waves"}, {"Holiday2019/notes.txt", "day one"},
        {"client_ACME/brief.pdf", "brief"}, {"client_ACME/cuts/take1.mov", "take"},
        {"raw.footage/clip.mov", "clip"},   {"Screencasts/demo.mp4", "demo"},
    };
    for (const auto& [path, content] : usersFiles) {
        writeFile(root / path, content);
    }
    fs::create_directory(root / "Empty");
    // The recorder's own leftovers: a start that ended before its first manifest, a recording
    // whose process ended, a torn manifest, and a folder that holds only a lock.
    const std::string unnamedStart = "session_00112233445566778899AABBCCDDEEFF";
    fs::create_directory(root / unnamedStart);
    SessionArtifactStore old = storeOf(root, 72h);
    plantAbandoned(old, "left-capturing");
    writeFile(root / "torn" / "session.json", "{\"createdAt\":");
    writeFile(root / "lock-only" / "session.lock", "");
    for (const char* name : {"Holiday2019", "client_ACME", "raw.footage", "Screencasts", "Empty",
                             unnamedStart.c_str(), "left-capturing", "torn", "lock-only"}) {
        dateBack(root / name, 72h);
    }

    for (const char* request : {"list", "again"}) {
        const RecorderResult result = recorder.ask(request, "recovery.list");
        expectAnswered(result, request);
        EXPECT_TRUE(result.value->object()->at("sessions").array()->empty());
    }

    for (const auto& [path, content] : usersFiles) {
        EXPECT_EQ(contentOf(root / path), content) << path;
    }
    EXPECT_TRUE(fs::is_directory(root / "Empty"));
    for (const std::string& swept : {unnamedStart, std::string("left-capturing"),
                                     std::string("torn"), std::string("lock-only")}) {
        EXPECT_FALSE(fs::exists(root / swept)) << swept;
    }
}

TEST(SessionRootThroughProgram, SessionsOfAnyDepthAreDeletedAndSweptWithLittleStackAndFewFiles) {
    // A recorder whose threads get a 512 KiB stack and which may hold 64 files open. A walk
    // that recursed would need about a quarter of a kilobyte of stack and one descriptor for
    // each level.
    RunningRecorder recorder(
        {"-c", "ulimit -s 512 && ulimit -n 64 && exec \"$0\" --stdio", recorderPath()}, "/bin/sh");
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the limited recorder did not start";
    const fs::path root = recorder.root.root();
    constexpr int depth = 5'000;
    const std::string deleted = "session_0123456789ABCDEF0123456789ABCDEF";
    SessionArtifactStore now = storeOf(root);
    plantFinalizable(now, deleted);
    plantDeepTree(root / deleted, depth);
    SessionArtifactStore old = storeOf(root, 72h);
    plantAbandoned(old, "deep-and-old");
    plantDeepTree(root / "deep-and-old", depth);

    // Each level is a folder removed on its own: on a disk that discards freed blocks at once,
    // a millisecond apiece.
    ASSERT_TRUE(recorder.process.writeLine(
        command("delete", "recovery.delete", R"("sessionId":")" + deleted + "\"")));
    expectAnswered(recorder.nextResult(120s), "recovery.delete");
    ASSERT_TRUE(recorder.process.writeLine(command("list", "recovery.list")));
    expectAnswered(recorder.nextResult(120s), "recovery.list");
    EXPECT_FALSE(fs::exists(root / deleted));
    EXPECT_FALSE(fs::exists(root / "deep-and-old"));

    recorder.process.closeInput();
    EXPECT_EQ(recorder.process.wait(), 0);
    // Whatever the program left is not left in the temporary folder.
    const posix::UniqueFd rootFd = posix::openDirectory(root);
    posix::removeTreeAt(rootFd.get(), deleted);
    posix::removeTreeAt(rootFd.get(), "deep-and-old");
}

TEST(SessionRootThroughProgram, ALockThatIsNoFileIsRemovedUnfollowedWithItsSession) {
    RunningRecorder recorder;
    const fs::path root = recorder.root.root();
    const testing_support::TemporaryFolder outside("outside");
    writeFile(outside / "precious.txt", "precious");
    writeFile(outside / "folder" / "kept.txt", "kept");
    struct Case {
        std::string name;
        std::function<void(const fs::path& lock)> plant;
    };
    const std::vector<Case> cases = {
        {"folder", [](const fs::path& lock) { writeFile(lock / "inside.bin", "x"); }},
        {"link-to-file",
         [&](const fs::path& lock) { fs::create_symlink(outside / "precious.txt", lock); }},
        {"link-to-folder",
         [&](const fs::path& lock) { fs::create_directory_symlink(outside / "folder", lock); }},
        {"dangling-link",
         [&](const fs::path& lock) { fs::create_symlink(outside / "nothing", lock); }},
    };
    SessionArtifactStore now = storeOf(root);
    SessionArtifactStore old = storeOf(root, 72h);
    for (const Case& planted : cases) {
        plantFinalizable(now, planted.name);
        planted.plant(root / planted.name / "session.lock");
        plantAbandoned(old, "old-" + planted.name);
        planted.plant(root / ("old-" + planted.name) / "session.lock");
    }

    for (const Case& planted : cases) {
        expectAnswered(
            recorder.ask(planted.name, "recovery.delete", R"("sessionId":")" + planted.name + "\""),
            planted.name);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / planted.name))) << planted.name;
    }
    expectAnswered(recorder.ask("list", "recovery.list"), "recovery.list");
    for (const Case& planted : cases) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / ("old-" + planted.name))))
            << planted.name;
    }
    EXPECT_EQ(contentOf(outside / "precious.txt"), "precious");
    EXPECT_EQ(contentOf(outside / "folder" / "kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "nothing")));
}

TEST(SessionRootThroughProgram, AnIdTooLongForAFileNameIsAMissingSessionLikeAnyOther) {
    RunningRecorder recorder;
    const RecorderResult unknown = recorder.ask(
        "unknown", "recovery.delete", R"("sessionId":"session_FFEEDDCCBBAA99887766554433221100")");
    const RecorderResult tooLong =
        recorder.ask("long", "recovery.delete", R"("sessionId":")" + std::string(256, 'a') + "\"");
    ASSERT_FALSE(unknown.ok);
    ASSERT_FALSE(tooLong.ok);
    EXPECT_EQ(tooLong.error->encode().dump(), unknown.error->encode().dump());
    EXPECT_EQ(unknown.error->code, Code::internalError);
}

} // namespace
} // namespace wexi::end_to_end
