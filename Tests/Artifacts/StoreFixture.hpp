/*
 * Gives store tests a scratch folder, a store over it, and helpers that write, inspect and age
 * files. The store is built on first use, after SetUp has set the paths, and asks the fixture for
 * the time and the free space, so a test steers it by assigning now_ and freeBytes_. plant()
 * creates and saves sessions through that same store, adding the media files that go with a phase.
 */
#pragma once

#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "Support/TemporaryFolder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = SessionManifest::Phase;
using StoreKind = SessionArtifactStoreError::Kind;

// UTC, to the whole second. The chrono names are brought in inside the body so that they do not
// spread to the files including this header.
inline WallTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// A file that cannot be opened reads as an empty string, so check that it exists where the
// difference matters.
inline std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates missing parent folders and replaces earlier contents. The stream is a temporary, so the
// file is flushed and closed before this returns.
inline void writeAll(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// permission, set-id and sticky bits and drops the file type.
inline mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Splits the time into seconds and nanoseconds. Rounding down keeps the nanoseconds from going
// negative before 1970: -0.5 s becomes -1 s plus 500,000,000 ns. The first entry is the access
// time, the second the modification time; a link itself is changed, not its target.
inline void setModificationDate(const fs::path& path, WallTime date) {
    const auto since = date.time_since_epoch();
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    const timespec times[2] = {
        {whole.count(), 0},
        {whole.count(),
         static_cast<long>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count())}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().native());
    }
    // Directory iteration has no defined order; sorted names can be compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `call` and returns the store error kind it throws; fails the test for anything else.
template <typename Call>
std::optional<StoreKind> storeErrorOf(Call&& call) {
    try {
        call();
    } catch (const SessionArtifactStoreError& error) {
        return error.kind();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
    }
    // Also reached when the call throws nothing; the empty result then differs from any expected
    // kind.
    return std::nullopt;
}

// A tmpfs mounted for the length of a test; needs root.
class TmpfsMount {
public:
    // Returns null and fills `whyNot` when the mount cannot be made; on success `whyNot` is left
    // as it was.
    static std::unique_ptr<TmpfsMount> mount(const fs::path& at, const std::string& options,
                                             std::string& whyNot) {
        if (::geteuid() != 0) {
            whyNot = "mounting a tmpfs needs root";
            return nullptr;
        }
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            whyNot = std::string("mount tmpfs failed: ") + std::strerror(errno);
            return nullptr;
        }
        return std::make_unique<TmpfsMount>(at);
    }
    // Takes over a mount already made at `at`.
    explicit TmpfsMount(fs::path at) : at_(std::move(at)) {}
    // MNT_DETACH takes the mount out of the tree even while files on it are open. This must run
    // before the folder is deleted, as a mount point cannot be removed.
    ~TmpfsMount() { ::umount2(at_.c_str(), MNT_DETACH); }
    // A copy would unmount the same path a second time.
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

private:
    fs::path at_;
};

// A scratch folder with a store rooted at <scratch>/root, a clock the test sets and a fixed
// free-space answer.
class StoreTest : public ::testing::Test {
protected:
    // Only outside_ is created; root_ is just named. A derived fixture with its own SetUp must
    // call this one before using the store.
    void SetUp() override {
        root_ = base_ / "root";
        outside_ = base_ / "outside";
        fs::create_directories(outside_);
    }

    SessionArtifactStore& store() { return *sharedStore(); }
    // The store as its users hold it.
    const std::shared_ptr<SessionArtifactStore>& sharedStore() {
        if (!store_) {
            // Both callbacks read the fixture's members at each call, so later changes take
            // effect. They hold `this`, so the store must not be used after the fixture is gone.
            // Resetting store_ makes the next call build a new store on the same folder.
            store_ = std::make_shared<SessionArtifactStore>(
                root_, [this] { return now_; }, [this](const fs::path&) { return freeBytes_; });
        }
        return store_;
    }

    // A session as a capture or finalisation leaves it, with the files its phase promises.
    SessionManifest plant(const std::string& id, Phase phase, WallTime updatedAt) {
        // Created an hour before its last update. The changes below stay in memory until save() at
        // the end, after the media files are in place.
        SessionManifest manifest = store().createSession(id, updatedAt - 1h);
        manifest.phase = phase;
        manifest.updatedAt = updatedAt;
        const fs::path folder = root_ / id;
        switch (phase) {
        case Phase::preparing:
            break;
        case Phase::capturing:
            manifest.rawVideoPath = "raw-video.mp4";
            writeAll(folder / "raw-video.mp4", "raw");
            break;
        case Phase::artifactsReady:
        case Phase::finalizing:
        case Phase::recoverableFailure:
            manifest.rawVideoPath = "raw-video.mp4";
            manifest.videoStartTimeSeconds = 100.25;
            writeAll(folder / "raw-video.mp4", "raw");
            break;
        case Phase::completed:
            manifest.finalRecordingPath = "recording-final.mp4";
            manifest.durationMilliseconds = 12346;
            // The length of "final", the contents written below.
            manifest.fileSizeBytes = 5;
            writeAll(folder / "recording-final.mp4", "final");
            break;
        }
        store().save(manifest);
        return manifest;
    }

    // Member order matters: base_ is read from scratch_, and destruction runs backwards, so the
    // store goes first while its clock, free-space value and folder still exist.
    const TemporaryFolder scratch_{"store"};
    const fs::path base_ = scratch_.path();
    fs::path root_;
    fs::path outside_;
    WallTime now_ = at(2026, 3, 1, 9, 15, 2);
    std::optional<std::int64_t> freeBytes_ = 1'000'000'000'000;
    std::shared_ptr<SessionArtifactStore> store_;
};

} // namespace wexi::testing_support
