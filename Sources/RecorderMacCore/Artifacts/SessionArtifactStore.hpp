#pragma once

#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Base/StopFlag.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/Base/WallClock.hpp"
#include "RecorderMacCore/Artifacts/RecordingCompletion.hpp"
#include "RecorderMacCore/Artifacts/RecoverableSession.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"
#include "RecorderMacCore/Artifacts/SessionClaims.hpp"
#include "RecorderMacCore/Artifacts/SessionManifest.hpp"
#include "RecorderMacCore/Artifacts/SessionManifestFiles.hpp"
#include "RecorderMacCore/Artifacts/SessionRecoveryScan.hpp"
#include "RecorderMacCore/Artifacts/SessionRoot.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexi {

// Owns the session root: one folder per recording, each holding its media files and its
// manifest "session.json". One store exists per process and every caller waits for it: each
// operation runs whole under the store's lock and reads the disk afresh. The store is the face
// its callers see; the manifests' reading and writing, the claims (live and finalising marks and
// the sessions' locks) and the recovery listing and sweep are parts of their own behind it.
//
// Several recorder processes may share one root. A process that records or finalises a session
// holds an advisory lock (flock) on "session.lock" in its folder, which the kernel releases when
// the process ends however it ends. A session whose lock another process holds is never listed,
// swept, finalised or deleted here. A session left "capturing" by a process that ended during
// its recording is recovered: once its lock is free, its video start time is known and its raw
// video holds a whole fragment, it is finalizable like a session whose capture finished.
//
// Nothing here follows a symbolic link out of the root: session folders are opened without
// following links, a session folder that is a link is refused, artifact locations are checked
// with every link resolved (dangling ones too), and deletes remove links instead of following
// them.
class SessionArtifactStore {
public:
    // Free bytes of the volume holding a location, absent when it cannot be asked.
    using FreeBytesProbe =
        std::function<std::optional<std::int64_t>(const std::filesystem::path& location)>;
    using Environment = std::map<std::string, std::string>;

    static constexpr std::string_view rootEnvironmentKey = sessionRootEnvironmentKey;
    // How much longer than other sessions a recoverable session survives the sweep.
    static constexpr std::chrono::seconds recoverableRetention{2'592'000};
    static constexpr std::string_view manifestFileName = SessionManifestFiles::manifestFileName;
    static constexpr std::string_view lockFileName = SessionClaims::lockFileName;
    // The failure mark of a finalisation under way, ready to replace the manifest.
    static constexpr std::string_view preparedFailureFileName =
        SessionManifestFiles::preparedFailureFileName;

    // Creates the root and its missing parents (mode 0700; existing folders are left as they
    // are) and keeps it standardised with its links resolved; a root that another user owns or
    // may write into is refused (prepareSessionRoot). `now` dates every updatedAt the
    // store writes, and createdAt when none is given. Empty functions take the defaults: the
    // system clock and the volume's free space.
    explicit SessionArtifactStore(const std::filesystem::path& rootDirectory, WallClock now = {},
                                  FreeBytesProbe freeBytes = {});

    // The process's store, rooted at WEXI_SESSION_ROOT (relative to the working folder when
    // relative). No root, or an empty one: pathEscapesSessionRoot.
    static std::shared_ptr<SessionArtifactStore> live(const Environment& environment);

    SessionArtifactStore(const SessionArtifactStore&) = delete;
    SessionArtifactStore& operator=(const SessionArtifactStore&) = delete;

    const std::filesystem::path& rootDirectory() const { return folders_.rootDirectory(); }

    // Creates the session folder (0700) and saves its first manifest, phase preparing. The
    // folder's creation is the test that the id is free, so two creators racing for one id
    // cannot both win. A failed save leaves the folder behind.
    SessionManifest createSession(const std::string& sessionId,
                                  std::optional<WallTime> createdAt = std::nullopt);
    // Replaces "session.json" atomically (mode 0600): a failed save leaves the previous
    // manifest whole and no temporary file behind. No phase transition is checked.
    void save(const SessionManifest& manifest);
    SessionManifest load(const std::string& sessionId);
    // The session folder's location; touches no file.
    std::filesystem::path sessionDirectory(const std::string& sessionId) const;
    // The location of a manifest-relative path, guaranteed to lie inside the session folder.
    std::filesystem::path artifactURL(const std::string& path, const std::string& sessionId);
    // The same location when a regular file stands there, reached without a symbolic link below
    // the session folder; absent otherwise. Listing and finalisation count nothing else as
    // present, so that a FIFO planted under an artifact's name is never opened and no file is
    // used, or deleted, under a second name.
    std::optional<std::filesystem::path> regularArtifact(const std::string& path,
                                                         const std::string& sessionId);
    // Deletes the session folder with everything in it.
    // A finalisation of the session that is running is cancelled and waited for first; a session
    // that another process records or finalises is refused (sessionInUse). Only a folder that
    // bears a session's mark, as the sweep sees it, is a session here: anything else under the
    // name is refused as missing (missingManifest) untouched, and logged.
    void discard(const std::string& sessionId);

    // Finalizable and completed sessions, latest updatedAt first, ties by id ascending.
    // Sessions whose manifest cannot be read are skipped.
    std::vector<RecoverableSession> recoverableSessions();
    // Removes old sessions and returns their ids sorted: unreadable ones by their folder's
    // modification date and unrecoverable ones by updatedAt, both when earlier than
    // olderThan; recoverable ones when updatedAt is earlier than recoverableOlderThan
    // (default: olderThan less recoverableRetention). Live sessions are never removed; a
    // folder that cannot be removed is logged and skipped. Only folders that bear a session's
    // mark (a manifest, a lock, or the service's form of id) are removed: the root may hold
    // the user's own folders, which are left alone and logged once.
    std::vector<std::string>
    sweepUnrecoverable(WallTime olderThan,
                       std::optional<WallTime> recoverableOlderThan = std::nullopt);
    // Loads the manifest, sets phase recoverableFailure and updatedAt, saves it.
    void markRecoverableFailure(const std::string& sessionId);

    // Sessions being recorded by this process. A recording in progress keeps the updatedAt of
    // its start, so after a day the sweep's rules alone would judge it unrecoverable; a live
    // mark keeps it out of every sweep until cleared. The mark takes the session's lock, so
    // that other processes leave the session alone too; sessionInUse when another holds it.
    void markLive(const std::string& sessionId);
    void clearLive(const std::string& sessionId);
    bool isLive(const std::string& sessionId) const;
    // Another process records or finalises the session right now (it holds the session's lock).
    // A moment later it may have let go, or another may have taken it.
    bool isHeldElsewhere(const std::string& sessionId);

    // The steps a finalisation takes through the store (the run itself, with the media work,
    // lies with the finaliser).
    //
    // While a session's mark lives, the session is kept out of every sweep, a second mark for it
    // is refused (finalizationInProgress), and a discard of it requests the mark's stop and
    // waits for the mark to go, so that no finalisation writes into a folder being removed.
    class FinalizationMark {
    public:
        ~FinalizationMark();
        FinalizationMark(const FinalizationMark&) = delete;
        FinalizationMark& operator=(const FinalizationMark&) = delete;

    private:
        friend class SessionArtifactStore;
        FinalizationMark(SessionArtifactStore& store, std::string sessionId, StopFlag stop);

        SessionArtifactStore& store_;
        const std::string sessionId_;
    };
    // `stop` is the run's own flag: a discard requests it.
    [[nodiscard]] FinalizationMark beginFinalization(const std::string& sessionId, StopFlag stop);
    bool isFinalizing(const std::string& sessionId) const;

    // A capture that its process left "capturing" (it ended during the recording) and that can be
    // finalised from what reached the disk: no process records it any more, its raw video and
    // video start time are named and the raw video holds at least one whole fragment.
    bool isAbandonedCapture(const SessionManifest& manifest);

    // The manifest goes "finalizing" with updatedAt now; answers what was saved. Its failure
    // mark is written first, beside it, so that failFinalization can record the failure even on
    // a volume that the finalisation filled.
    SessionManifest markFinalizing(SessionManifest manifest);
    // A finalisation that failed after markFinalizing: "recoverableFailure", updatedAt now; when
    // that manifest cannot be written, the mark prepared by markFinalizing takes its place (a
    // rename, which needs no room).
    void failFinalization(SessionManifest finalizing);
    // The final file's data and name reach the disk, then the manifest says "completed" with the
    // file's path in the session folder, its duration and size, and names no raw file any more;
    // answers what was saved.
    // Deleting the raw files is left to the caller, after this.
    SessionManifest complete(const SessionManifest& manifest,
                             const RecordingCompletion& completion);
    // The volume that holds the raw video must have room for its size plus the finalisation
    // margin; insufficientDiskSpace with the missing bytes otherwise.
    void requireRoomToFinalize(const std::filesystem::path& rawVideoURL) const;

private:
    // The folders and manifests, with the root; they keep no state and run under the lock.
    const SessionManifestFiles folders_;
    const WallClock now_;
    // Kept for the free-space check before finalisation.
    const FreeBytesProbe freeBytes_;

    mutable Mutex mutex_;
    SessionClaims claims_ WEXI_GUARDED_BY(mutex_);
    // Signalled when a finalisation's mark goes, for a discard that waits for it.
    ConditionVariable finalizationEnded_;
    SessionRecoveryScan recovery_ WEXI_GUARDED_BY(mutex_);
};

} // namespace wexi
