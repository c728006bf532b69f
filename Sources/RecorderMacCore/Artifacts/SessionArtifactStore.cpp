/*
 * Carries out each step of a session's life on disk, from its folder and first manifest through
 * finalisation to deletion, by combining the manifest files, the claims and the recovery scan.
 * Methods that hold mutex_ go straight to those parts instead of through one another, so a change
 * of manifest or claim is whole before the next caller sees it. A finalisation takes its mark with
 * beginFinalization, then calls markFinalizing, and ends in complete or failFinalization; the
 * mark's destructor wakes a discard that waits for it.
 */
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"

#include "Platform/Base/Log.hpp"
#include "Platform/Base/PosixFiles.hpp"
#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Artifacts/SessionRoot.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {

namespace fs = std::filesystem;

// folders_ must be initialised before claims_ and recovery_, which are built from it; the order of
// the members in the class decides this, not the order written here.
SessionArtifactStore::SessionArtifactStore(const fs::path& rootDirectory, WallClock now,
                                           FreeBytesProbe freeBytes)
    : folders_(prepareSessionRoot(rootDirectory)), now_(now ? std::move(now) : systemWallClock()),
      freeBytes_(freeBytes ? std::move(freeBytes) : FreeBytesProbe([](const fs::path& location) {
          return FinalizationDiskBudget::freeBytes(location);
      })),
      claims_(folders_), recovery_(folders_) {}

// Each call builds a new store with its own mutex and claims, so callers that must exclude one
// another share the returned pointer instead of calling again.
std::shared_ptr<SessionArtifactStore> SessionArtifactStore::live(const Environment& environment) {
    return std::make_shared<SessionArtifactStore>(sessionRootFromEnvironment(environment));
}

fs::path SessionArtifactStore::sessionDirectory(const std::string& sessionId) const {
    return folders_.sessionDirectory(sessionId);
}

fs::path SessionArtifactStore::artifactURL(const std::string& path, const std::string& sessionId) {
    const MutexLock lock(mutex_);
    return folders_.artifactURL(path, sessionId);
}

std::optional<fs::path> SessionArtifactStore::regularArtifact(const std::string& path,
                                                              const std::string& sessionId) {
    const MutexLock lock(mutex_);
    return folders_.regularArtifact(path, sessionId);
}

SessionManifest SessionArtifactStore::createSession(const std::string& sessionId,
                                                    std::optional<WallTime> createdAt) {
    const MutexLock lock(mutex_);
    folders_.createFolder(sessionId);
    // One reading of the clock serves both dates, so a new manifest has createdAt equal to
    // updatedAt.
    const WallTime date = createdAt ? *createdAt : now_();
    SessionManifest manifest(SessionManifest::currentSchemaVersion, sessionId,
                             SessionManifest::Phase::preparing, date, date);
    folders_.save(manifest);
    return manifest;
}

void SessionArtifactStore::save(const SessionManifest& manifest) {
    const MutexLock lock(mutex_);
    folders_.save(manifest);
}

SessionManifest SessionArtifactStore::load(const std::string& sessionId) {
    const MutexLock lock(mutex_);
    return folders_.load(sessionId);
}

// Order matters here: the running finalisation ends first, then the folder is checked for a
// session's mark, then the lock is taken, and only then is anything deleted. A thread that itself
// holds the session's FinalizationMark must not call this, for it would wait for a mark that
// cannot go.
void SessionArtifactStore::discard(const std::string& sessionId) {
    MutexLock lock(mutex_);
    folders_.sessionDirectory(sessionId);
    // Deleting under a running finalisation would race its writes into the folder.
    if (claims_.requestFinalizationStop(sessionId)) {
        // The wait gives mutex_ up, which lets the mark's destructor take it and end the claim.
        // The condition is shared by all sessions, so a wake-up may concern another one and the
        // claim is asked again.
        while (claims_.isFinalizing(sessionId)) {
            finalizationEnded_.wait(lock);
        }
    }
    const posix::UniqueFd rootFd = posix::openDirectory(folders_.rootDirectory());
    SessionManifestFiles::sessionEntry(rootFd.get(), sessionId);
    // The root may hold the user's own folders, one of them named like a session: a delete that
    // names it finds no session there. Asked before the lock, whose file would give the folder a
    // session's mark.
    if (!SessionRecoveryScan::isMarkedAsSession(rootFd.get(), sessionId)) {
        logLine(LogPrefix::sessionArtifactStore,
                "delete leaves \"" + sessionId + "\" in the session root alone: not a session");
        throw SessionArtifactStoreError(SessionArtifactStoreError::Kind::missingManifest);
    }
    // Held while the folder goes: no other process starts on the session meanwhile.
    claims_.holdLock(sessionId);
    // The lock is given back on both paths; a failed delete would otherwise leave this process
    // holding a session that it no longer works on.
    try {
        posix::removeTreeAt(rootFd.get(), sessionId);
    } catch (...) {
        claims_.releaseLock(sessionId);
        throw;
    }
    claims_.releaseLock(sessionId);
}

std::vector<RecoverableSession> SessionArtifactStore::recoverableSessions() {
    const MutexLock lock(mutex_);
    return recovery_.recoverableSessions(claims_);
}

std::vector<std::string>
SessionArtifactStore::sweepUnrecoverable(WallTime olderThan,
                                         std::optional<WallTime> recoverableOlderThan) {
    const MutexLock lock(mutex_);
    // The default cut-off lies 2,592,000 seconds, or 30 days, before olderThan: a sweep of what is
    // older than 31 March removes recoverable sessions last updated before 1 March.
    return recovery_.sweep(claims_, olderThan,
                           recoverableOlderThan ? *recoverableOlderThan
                                                : olderThan - recoverableRetention);
}

bool SessionArtifactStore::isAbandonedCapture(const SessionManifest& manifest) {
    const MutexLock lock(mutex_);
    return recovery_.isAbandonedCapture(claims_, manifest);
}

void SessionArtifactStore::markRecoverableFailure(const std::string& sessionId) {
    // Load and save share one hold of the lock; a save from another thread between them would be
    // overwritten by the older manifest.
    const MutexLock lock(mutex_);
    SessionManifest manifest = folders_.load(sessionId);
    manifest.phase = SessionManifest::Phase::recoverableFailure;
    manifest.updatedAt = now_();
    folders_.save(manifest);
}

void SessionArtifactStore::markLive(const std::string& sessionId) {
    const MutexLock lock(mutex_);
    claims_.markLive(sessionId);
}

void SessionArtifactStore::clearLive(const std::string& sessionId) {
    const MutexLock lock(mutex_);
    claims_.clearLive(sessionId);
}

bool SessionArtifactStore::isHeldElsewhere(const std::string& sessionId) {
    const MutexLock lock(mutex_);
    folders_.sessionDirectory(sessionId);
    try {
        const posix::UniqueFd rootFd = posix::openDirectory(folders_.rootDirectory());
        return claims_.lockedElsewhere(rootFd.get(), sessionId);
    } catch (const std::system_error&) {
        return false; // no root, no session: nobody holds it
    }
}

bool SessionArtifactStore::isLive(const std::string& sessionId) const {
    const MutexLock lock(mutex_);
    return claims_.isLive(sessionId);
}

// When beginFinalizing throws, the object was never constructed and its destructor does not run,
// so a refused second mark leaves the first one's claim in place. The mark keeps a reference, so
// the store must outlive it.
SessionArtifactStore::FinalizationMark::FinalizationMark(SessionArtifactStore& store,
                                                         std::string sessionId, StopFlag stop)
    : store_(store), sessionId_(std::move(sessionId)) {
    const MutexLock lock(store_.mutex_);
    store_.claims_.beginFinalizing(sessionId_, std::move(stop));
}

SessionArtifactStore::FinalizationMark::~FinalizationMark() {
    {
        const MutexLock lock(store_.mutex_);
        store_.claims_.endFinalizing(sessionId_);
    }
    // Notified after the lock is released, so that a woken discard can take it at once. All
    // waiters are woken because they may wait for different sessions.
    store_.finalizationEnded_.notifyAll();
}

SessionArtifactStore::FinalizationMark
SessionArtifactStore::beginFinalization(const std::string& sessionId, StopFlag stop) {
    folders_.sessionDirectory(sessionId);
    // The mark can be neither copied nor moved; returning it as a temporary builds it directly in
    // the caller's variable, so exactly one destructor ends the claim.
    return FinalizationMark(*this, sessionId, std::move(stop));
}

bool SessionArtifactStore::isFinalizing(const std::string& sessionId) const {
    const MutexLock lock(mutex_);
    return claims_.isFinalizing(sessionId);
}

SessionManifest SessionArtifactStore::markFinalizing(SessionManifest manifest) {
    const MutexLock lock(mutex_);
    manifest.updatedAt = now_();
    // The copy is taken after updatedAt is set, so the prepared failure carries the date at which
    // finalisation began.
    SessionManifest failed = manifest;
    failed.phase = SessionManifest::Phase::recoverableFailure;
    folders_.save(failed, preparedFailureFileName);
    manifest.phase = SessionManifest::Phase::finalizing;
    try {
        folders_.save(manifest);
    } catch (...) {
        // The manifest did not become "finalizing", so the mark prepared for that phase must not
        // stay beside it.
        folders_.removePreparedFailure(manifest.sessionId());
        throw;
    }
    return manifest;
}

void SessionArtifactStore::failFinalization(SessionManifest finalizing) {
    const MutexLock lock(mutex_);
    finalizing.phase = SessionManifest::Phase::recoverableFailure;
    finalizing.updatedAt = now_();
    try {
        folders_.save(finalizing);
    } catch (...) {
        // The prepared mark differs only in its date. A manifest left "finalizing" by a process
        // that no longer finalises would say what is not so.
        const std::exception_ptr saveError = std::current_exception();
        if (folders_.replaceWithPreparedFailure(finalizing.sessionId())) {
            return;
        }
        std::rethrow_exception(saveError);
    }
    // Reached only after a successful save; on the other path the rename has already used the
    // prepared file up.
    folders_.removePreparedFailure(finalizing.sessionId());
}

// The new manifest is built on a copy, then the final file is synced, the manifest saved and the
// prepared failure removed, in that order. If the sync or the save throws, the prepared failure is
// still there for failFinalization to use.
SessionManifest SessionArtifactStore::complete(const SessionManifest& manifest,
                                               const RecordingCompletion& completion) {
    SessionManifest completed = manifest;
    completed.phase = SessionManifest::Phase::completed;
    // Its path in the folder, not its name alone: an earlier result may lie in a subfolder.
    completed.finalRecordingPath =
        completion.fileURL.lexically_relative(folders_.sessionDirectory(manifest.sessionId()))
            .string();
    completed.durationMilliseconds = completion.durationMilliseconds;
    completed.fileSizeBytes = completion.fileSizeBytes;
    completed.rawVideoPath.reset();
    completed.videoStartTimeSeconds.reset();
    completed.systemAudioPath.reset();
    completed.systemAudioStartTimeSeconds.reset();
    completed.microphoneAudioPath.reset();
    completed.microphoneAudioStartTimeSeconds.reset();

    const MutexLock lock(mutex_);
    completed.updatedAt = now_();
    // The manifest must never name a final file that a crash could still lose.
    const fs::path& finalFile = completion.fileURL;
    {
        const posix::UniqueFd descriptor(
            ::open(finalFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!descriptor || ::fsync(descriptor.get()) != 0) {
            throw std::system_error(errno, std::generic_category(), "sync " + finalFile.string());
        }
        // Syncing the file secures its data; its name is an entry of the parent folder, which
        // needs a sync of its own.
        posix::syncDirectory(posix::openDirectory(finalFile.parent_path()).get());
    }
    folders_.save(completed);
    folders_.removePreparedFailure(completed.sessionId());
    return completed;
}

// Raw video of 3,000,000,000 bytes needs 3,200,000,000 with the margin, so 3,050,000,000 free
// throws with 150,000,000 missing. The check refuses only on a known shortage: a file that cannot
// be examined or a volume that gives no answer lets the finalisation go on. No lock is needed, as
// only the constant probe is read.
void SessionArtifactStore::requireRoomToFinalize(const fs::path& rawVideoURL) const {
    struct stat info {};
    if (::stat(rawVideoURL.c_str(), &info) != 0) {
        return;
    }
    const std::int64_t required = FinalizationDiskBudget::requiredFreeBytes(info.st_size);
    if (const auto missing = FinalizationDiskBudget::shortfall(freeBytes_(rawVideoURL), required)) {
        throw SessionArtifactStoreError::insufficientDiskSpace(*missing);
    }
}

} // namespace wexi
