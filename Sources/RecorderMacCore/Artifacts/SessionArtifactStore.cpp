#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"

#include "Platform/Base/Log.hpp"
#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Media/MP4BoxFile.hpp"
#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderProtocol/JSONReader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {
namespace {

using Kind = SessionArtifactStoreError::Kind;
namespace fs = std::filesystem;

constexpr std::string_view logPrefix = "[SessionArtifactStore] ";
constexpr mode_t folderMode = 0700;
constexpr mode_t manifestMode = 0600;
// Another process may hold a session's lock for an instant only, to see whether it is held.
constexpr int lockAttempts = 20;
constexpr auto lockRetryDelay = std::chrono::milliseconds(5);

[[noreturn]] void fail(Kind kind) {
    throw SessionArtifactStoreError(kind);
}

bool hasErrno(const std::system_error& error, int value) {
    return error.code() == std::error_code(value, std::generic_category());
}

// Lexically normalised, without a trailing separator ("/a/b/." and "/a/b/" become "/a/b").
fs::path standardized(const fs::path& path) {
    std::string text = path.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Whether `candidate` names something below `folder`, not the folder itself.
bool liesInside(const fs::path& candidate, const fs::path& folder) {
    const std::string& inner = candidate.native();
    const std::string prefix = folder.native() + "/";
    return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

void validateSessionId(std::string_view id) {
    // A session id is an opaque identifier of the host.
    if (!isOpaqueID(id)) {
        fail(Kind::invalidSessionId);
    }
}

fs::path prepareRoot(const fs::path& rootDirectory) {
    const fs::path absolute = standardized(
        rootDirectory.is_absolute() ? rootDirectory : fs::current_path() / rootDirectory);
    posix::makeDirectories(absolute, folderMode);
    // makeDirectories takes any existing entry for a folder; a file in the root's place is
    // the file system's error here, not a store whose every operation fails later.
    const fs::path resolved = fs::canonical(absolute);
    if (!fs::is_directory(resolved)) {
        throw std::system_error(ENOTDIR, std::generic_category(),
                                "session root \"" + resolved.native() + "\"");
    }
    return resolved;
}

WallTime modificationDate(const struct stat& info) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

bool somethingExistsAt(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// What stands in the root under the session's name, not following a link: nothing there is
// missingManifest, and a link in the folder's place is refused as leading out of the root.
struct stat sessionEntry(int rootFd, const std::string& sessionId) {
    const auto info = posix::statAt(rootFd, sessionId);
    if (!info) {
        fail(Kind::missingManifest);
    }
    if (S_ISLNK(info->st_mode)) {
        fail(Kind::pathEscapesSessionRoot);
    }
    return *info;
}

// The session's folder, opened without following a link; a missing root counts as a missing
// folder.
posix::UniqueFd openSessionFolder(const fs::path& root, const std::string& sessionId) {
    try {
        const posix::UniqueFd rootFd = posix::openDirectory(root);
        if (!S_ISDIR(sessionEntry(rootFd.get(), sessionId).st_mode)) {
            fail(Kind::missingManifest);
        }
        return posix::openDirectoryAt(rootFd.get(), sessionId);
    } catch (const std::system_error& error) {
        if (hasErrno(error, ENOENT)) {
            fail(Kind::missingManifest);
        }
        if (hasErrno(error, ELOOP) || hasErrno(error, ENOTDIR)) {
            fail(Kind::pathEscapesSessionRoot); // swapped for a link since the stat
        }
        throw;
    }
}

// Runs a change of the folder's entries that is no change of its content: the session lock's
// file. The folder keeps its modification date, by which the sweep judges an unreadable session.
template <class Change>
auto keepingModificationDate(int folderFd, Change&& change) {
    struct stat before {};
    const bool known = ::fstat(folderFd, &before) == 0;
    const auto restore = [&] {
        if (known) {
            const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
            ::futimens(folderFd, times);
        }
    };
    try {
        auto result = change();
        restore();
        return result;
    } catch (...) {
        restore();
        throw;
    }
}

} // namespace

SessionArtifactStore::SessionArtifactStore(const fs::path& rootDirectory, WallClock now,
                                           FreeBytesProbe freeBytes)
    : rootDirectory_(prepareRoot(rootDirectory)), now_(now ? std::move(now) : systemWallClock()),
      freeBytes_(freeBytes ? std::move(freeBytes) : FreeBytesProbe([](const fs::path& location) {
          return FinalizationDiskBudget::freeBytes(location);
      })) {}

std::shared_ptr<SessionArtifactStore> SessionArtifactStore::live(const Environment& environment) {
    const auto found = environment.find(std::string(rootEnvironmentKey));
    if (found == environment.end() || found->second.empty()) {
        fail(Kind::pathEscapesSessionRoot);
    }
    return std::make_shared<SessionArtifactStore>(fs::path(found->second));
}

fs::path SessionArtifactStore::sessionDirectory(const std::string& sessionId) const {
    validateSessionId(sessionId);
    const fs::path candidate = standardized(rootDirectory_ / sessionId);
    // "." and ".." pass the id rule and are caught here.
    if (!liesInside(candidate, rootDirectory_)) {
        fail(Kind::pathEscapesSessionRoot);
    }
    return candidate;
}

fs::path SessionArtifactStore::artifactURL(const std::string& path, const std::string& sessionId) {
    const MutexLock lock(mutex_);
    return artifactURLLocked(path, sessionId);
}

fs::path SessionArtifactStore::artifactURLLocked(const std::string& path,
                                                 const std::string& sessionId) {
    const fs::path folder = sessionDirectory(sessionId);
    if (path.empty() || path.front() == '/') {
        fail(Kind::pathEscapesSessionRoot);
    }
    for (const fs::path& component : fs::path(path)) {
        if (component == "..") {
            fail(Kind::pathEscapesSessionRoot);
        }
    }
    const fs::path candidate = standardized(folder / path);
    if (!liesInside(candidate, folder)) {
        fail(Kind::pathEscapesSessionRoot);
    }
    // Every link on the way is resolved, a dangling one included: a writer that opens the
    // location later follows it, so its target must lie inside too.
    try {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            fail(Kind::pathEscapesSessionRoot);
        }
        if (!liesInside(posix::resolveSymbolicLinks(candidate), folder)) {
            fail(Kind::pathEscapesSessionRoot);
        }
    } catch (const std::system_error& error) {
        if (hasErrno(error, ELOOP)) {
            fail(Kind::pathEscapesSessionRoot);
        }
        throw;
    }
    return candidate;
}

void SessionArtifactStore::validatePaths(const SessionManifest& manifest) {
    for (const auto* path : {&manifest.rawVideoPath, &manifest.systemAudioPath,
                             &manifest.microphoneAudioPath, &manifest.finalRecordingPath}) {
        if (*path) {
            artifactURLLocked(**path, manifest.sessionId());
        }
    }
    for (const auto* time : {&manifest.videoStartTimeSeconds, &manifest.systemAudioStartTimeSeconds,
                             &manifest.microphoneAudioStartTimeSeconds}) {
        if (*time && !std::isfinite(**time)) {
            fail(Kind::unsupportedManifest);
        }
    }
}

SessionManifest SessionArtifactStore::createSession(const std::string& sessionId,
                                                    std::optional<WallTime> createdAt) {
    const MutexLock lock(mutex_);
    sessionDirectory(sessionId);
    {
        const posix::UniqueFd rootFd = posix::openDirectory(rootDirectory_);
        try {
            posix::makeDirectoryAt(rootFd.get(), sessionId, folderMode);
        } catch (const std::system_error& error) {
            if (hasErrno(error, EEXIST)) {
                fail(Kind::invalidSessionId);
            }
            throw;
        }
        posix::syncDirectory(rootFd.get());
    }
    const WallTime date = createdAt ? *createdAt : now_();
    SessionManifest manifest(SessionManifest::currentSchemaVersion, sessionId,
                             SessionManifest::Phase::preparing, date, date);
    saveLocked(manifest);
    return manifest;
}

void SessionArtifactStore::save(const SessionManifest& manifest) {
    const MutexLock lock(mutex_);
    saveLocked(manifest);
}

void SessionArtifactStore::saveLocked(const SessionManifest& manifest) {
    saveAsLocked(manifest, manifestFileName);
}

void SessionArtifactStore::saveAsLocked(const SessionManifest& manifest,
                                        std::string_view fileName) {
    if (manifest.schemaVersion() != SessionManifest::currentSchemaVersion) {
        fail(Kind::unsupportedManifest);
    }
    sessionDirectory(manifest.sessionId());
    const posix::UniqueFd folder = openSessionFolder(rootDirectory_, manifest.sessionId());
    validatePaths(manifest);
    posix::writeFileAtomicallyAt(folder.get(), std::string(fileName), manifest.encoded(),
                                 manifestMode);
}

void SessionArtifactStore::removePreparedFailureLocked(const std::string& sessionId) {
    try {
        const posix::UniqueFd folder = openSessionFolder(rootDirectory_, sessionId);
        ::unlinkat(folder.get(), std::string(preparedFailureFileName).c_str(), 0);
    } catch (const std::exception&) {
        // Without its folder there is no mark to remove.
    }
}

SessionManifest SessionArtifactStore::load(const std::string& sessionId) {
    const MutexLock lock(mutex_);
    return loadLocked(sessionId);
}

SessionManifest SessionArtifactStore::loadLocked(const std::string& sessionId) {
    sessionDirectory(sessionId);
    const posix::UniqueFd folder = openSessionFolder(rootDirectory_, sessionId);
    std::string bytes;
    try {
        bytes = posix::readFileAt(folder.get(), std::string(manifestFileName));
    } catch (const std::system_error& error) {
        if (hasErrno(error, ENOENT)) {
            fail(Kind::missingManifest);
        }
        if (hasErrno(error, ELOOP)) {
            fail(Kind::pathEscapesSessionRoot); // "session.json" is a link
        }
        throw;
    }
    SessionManifest manifest = SessionManifest::decode(bytes);
    if (manifest.sessionId() != sessionId ||
        manifest.schemaVersion() != SessionManifest::currentSchemaVersion) {
        fail(Kind::unsupportedManifest);
    }
    validatePaths(manifest);
    return manifest;
}

void SessionArtifactStore::discard(const std::string& sessionId) {
    MutexLock lock(mutex_);
    sessionDirectory(sessionId);
    // Deleting under a running finalisation would race its writes into the folder.
    if (const auto running = finalizingSessions_.find(sessionId);
        running != finalizingSessions_.end()) {
        running->second.request();
        while (finalizingSessions_.count(sessionId) != 0) {
            finalizationEnded_.wait(lock);
        }
    }
    const posix::UniqueFd rootFd = posix::openDirectory(rootDirectory_);
    sessionEntry(rootFd.get(), sessionId);
    // Held while the folder goes: no other process starts on the session meanwhile.
    holdSessionLockLocked(sessionId);
    try {
        posix::removeTreeAt(rootFd.get(), sessionId);
    } catch (...) {
        releaseSessionLockLocked(sessionId);
        throw;
    }
    releaseSessionLockLocked(sessionId);
}

std::vector<std::string> SessionArtifactStore::listSessionIds(int rootFd) const {
    std::vector<std::string> ids;
    for (std::string& name : posix::listDirectory(rootFd)) {
        if (name.front() == '.' || !isOpaqueID(name)) {
            continue;
        }
        try {
            const auto info = posix::statAt(rootFd, name);
            // A link is not a folder: a session folder that is a link is never listed or swept.
            if (info && S_ISDIR(info->st_mode)) {
                ids.push_back(std::move(name));
            }
        } catch (const std::system_error&) {
            // An entry whose kind cannot be read is not taken for a session.
        }
    }
    return ids;
}

std::optional<RecoverableSession>
SessionArtifactStore::recoverableSession(const SessionManifest& manifest) {
    using Phase = SessionManifest::Phase;
    const RecoverableSession finalizable{
        manifest.sessionId(), RecoverableSession::Kind::finalizable,
        manifest.createdAt(), manifest.updatedAt,
        std::nullopt,         std::nullopt,
        std::nullopt};
    switch (manifest.phase) {
    case Phase::artifactsReady:
    case Phase::finalizing:
    case Phase::recoverableFailure:
        if (manifest.rawVideoPath && manifest.videoStartTimeSeconds &&
            std::isfinite(*manifest.videoStartTimeSeconds) &&
            somethingExistsAt(artifactURLLocked(*manifest.rawVideoPath, manifest.sessionId()))) {
            return finalizable;
        }
        return std::nullopt;
    case Phase::completed:
        if (manifest.finalRecordingPath) {
            fs::path output = artifactURLLocked(*manifest.finalRecordingPath, manifest.sessionId());
            if (somethingExistsAt(output)) {
                return RecoverableSession{
                    manifest.sessionId(),  RecoverableSession::Kind::completed,
                    manifest.createdAt(),  manifest.updatedAt,
                    std::move(output),     manifest.durationMilliseconds,
                    manifest.fileSizeBytes};
            }
        }
        return std::nullopt;
    case Phase::capturing:
        // Its process ended during the recording and left what can be finalised.
        if (isAbandonedCaptureLocked(manifest)) {
            return finalizable;
        }
        return std::nullopt;
    case Phase::preparing:
        return std::nullopt;
    }
    return std::nullopt;
}

bool SessionArtifactStore::isAbandonedCapture(const SessionManifest& manifest) {
    const MutexLock lock(mutex_);
    return isAbandonedCaptureLocked(manifest);
}

bool SessionArtifactStore::isAbandonedCaptureLocked(const SessionManifest& manifest) {
    const std::string& sessionId = manifest.sessionId();
    if (manifest.phase != SessionManifest::Phase::capturing || liveSessions_.count(sessionId) ||
        !manifest.rawVideoPath || !manifest.videoStartTimeSeconds ||
        !std::isfinite(*manifest.videoStartTimeSeconds)) {
        return false;
    }
    const fs::path rawVideo = artifactURLLocked(*manifest.rawVideoPath, sessionId);
    try {
        const posix::UniqueFd rootFd = posix::openDirectory(rootDirectory_);
        return !lockedElsewhereLocked(rootFd.get(), sessionId) &&
               MP4BoxFile::holdsWholeFragment(rawVideo);
    } catch (const std::exception&) {
        return false; // a raw video that cannot be read holds nothing to recover
    }
}

std::vector<RecoverableSession> SessionArtifactStore::recoverableSessions() {
    const MutexLock lock(mutex_);
    const posix::UniqueFd rootFd = posix::openDirectory(rootDirectory_);
    std::vector<RecoverableSession> sessions;
    for (const std::string& id : listSessionIds(rootFd.get())) {
        // Another process is recording or finalising it: it is not ours to offer.
        if (lockedElsewhereLocked(rootFd.get(), id)) {
            continue;
        }
        std::optional<SessionManifest> manifest;
        try {
            manifest = loadLocked(id);
        } catch (const std::exception&) {
            continue; // any session that does not read back is skipped
        }
        if (auto entry = recoverableSession(*manifest)) {
            sessions.push_back(std::move(*entry));
        }
    }
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
        if (a.updatedAt != b.updatedAt) {
            return a.updatedAt > b.updatedAt;
        }
        return a.sessionId < b.sessionId;
    });
    return sessions;
}

std::vector<std::string>
SessionArtifactStore::sweepUnrecoverable(WallTime olderThan,
                                         std::optional<WallTime> recoverableOlderThan) {
    const MutexLock lock(mutex_);
    const WallTime recoverableCutoff =
        recoverableOlderThan ? *recoverableOlderThan : olderThan - recoverableRetention;
    const posix::UniqueFd rootFd = posix::openDirectory(rootDirectory_);
    std::vector<std::string> removed;
    for (const std::string& id : listSessionIds(rootFd.get())) {
        sessionDirectory(id);
        if (isProtectedLocked(id) || lockedElsewhereLocked(rootFd.get(), id)) {
            continue;
        }
        bool remove = false;
        std::optional<SessionManifest> manifest;
        try {
            manifest = loadLocked(id);
        } catch (const std::exception&) {
            // Unreadable: judged by the folder's own modification date, kept when unknown.
            try {
                const auto info = posix::statAt(rootFd.get(), id);
                remove = info && S_ISDIR(info->st_mode) && modificationDate(*info) < olderThan;
            } catch (const std::system_error&) {
                remove = false;
            }
        }
        if (manifest) {
            std::optional<RecoverableSession> entry;
            try {
                entry = recoverableSession(*manifest);
            } catch (const std::exception&) {
                entry.reset();
            }
            remove = manifest->updatedAt < (entry ? recoverableCutoff : olderThan);
        }
        if (!remove) {
            continue;
        }
        try {
            // Held while the folder goes, so that no other process starts on it meanwhile; a
            // session that another process took since the check above stays.
            holdSessionLockLocked(id);
        } catch (const std::exception&) {
            continue;
        }
        try {
            posix::removeTreeAt(rootFd.get(), id);
            releaseSessionLockLocked(id);
            removed.push_back(id);
        } catch (const std::exception& error) {
            releaseSessionLockLocked(id);
            // One folder that resists removal must not keep the others, or the listing that
            // follows a sweep, from working.
            logLine(logPrefix, "sweep could not remove session " + id + ": " + error.what());
        }
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

void SessionArtifactStore::markRecoverableFailure(const std::string& sessionId) {
    const MutexLock lock(mutex_);
    SessionManifest manifest = loadLocked(sessionId);
    manifest.phase = SessionManifest::Phase::recoverableFailure;
    manifest.updatedAt = now_();
    saveLocked(manifest);
}

void SessionArtifactStore::markLive(const std::string& sessionId) {
    const MutexLock lock(mutex_);
    if (liveSessions_.count(sessionId) != 0) {
        return;
    }
    holdSessionLockLocked(sessionId);
    liveSessions_.insert(sessionId);
}

void SessionArtifactStore::clearLive(const std::string& sessionId) {
    const MutexLock lock(mutex_);
    if (liveSessions_.erase(sessionId) != 0) {
        releaseSessionLockLocked(sessionId);
    }
}

void SessionArtifactStore::holdSessionLockLocked(const std::string& sessionId) {
    if (const auto held = heldLocks_.find(sessionId); held != heldLocks_.end()) {
        ++held->second.holders;
        return;
    }
    const posix::UniqueFd folder = openSessionFolder(rootDirectory_, sessionId);
    const std::string name(lockFileName);
    for (int attempt = 1;; ++attempt) {
        posix::UniqueFd descriptor(keepingModificationDate(folder.get(), [&] {
            return ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                            0600);
        }));
        if (!descriptor) {
            throw std::system_error(errno, std::generic_category(),
                                    "open the lock of session " + sessionId);
        }
        int result = 0;
        while ((result = ::flock(descriptor.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (result != 0 && errno != EWOULDBLOCK) {
            throw std::system_error(errno, std::generic_category(), "lock session " + sessionId);
        }
        if (result == 0) {
            // The holder before removes the file as it lets go: a lock taken on a file that is no
            // longer there locks nothing, and is taken again on the file that is.
            struct stat locked {};
            struct stat named {};
            if (::fstat(descriptor.get(), &locked) == 0 &&
                ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                locked.st_ino == named.st_ino && locked.st_dev == named.st_dev) {
                heldLocks_.emplace(sessionId, HeldLock{std::move(descriptor), 1});
                return;
            }
        }
        if (attempt == lockAttempts) {
            fail(Kind::sessionInUse);
        }
        std::this_thread::sleep_for(lockRetryDelay);
    }
}

void SessionArtifactStore::releaseSessionLockLocked(const std::string& sessionId) {
    const auto held = heldLocks_.find(sessionId);
    if (held == heldLocks_.end() || --held->second.holders > 0) {
        return;
    }
    // The file goes while the lock is held, so that a session's folder keeps no trace of it;
    // the folder itself may be gone already.
    try {
        const posix::UniqueFd folder = openSessionFolder(rootDirectory_, sessionId);
        keepingModificationDate(folder.get(), [&] {
            return ::unlinkat(folder.get(), std::string(lockFileName).c_str(), 0);
        });
    } catch (const std::exception&) {
    }
    // Closing the only descriptor releases the lock.
    heldLocks_.erase(held);
}

bool SessionArtifactStore::lockedElsewhereLocked(int rootFd, const std::string& sessionId) const {
    if (heldLocks_.count(sessionId) != 0) {
        return false;
    }
    try {
        const posix::UniqueFd folder = posix::openDirectoryAt(rootFd, sessionId);
        // Not created here: a folder that no process ever locked stays as it is.
        const posix::UniqueFd descriptor(::openat(folder.get(), std::string(lockFileName).c_str(),
                                                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!descriptor) {
            return false;
        }
        while (::flock(descriptor.get(), LOCK_SH | LOCK_NB) != 0) {
            if (errno != EINTR) {
                return errno == EWOULDBLOCK;
            }
        }
        ::flock(descriptor.get(), LOCK_UN);
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

bool SessionArtifactStore::isHeldElsewhere(const std::string& sessionId) {
    const MutexLock lock(mutex_);
    sessionDirectory(sessionId);
    try {
        const posix::UniqueFd rootFd = posix::openDirectory(rootDirectory_);
        return lockedElsewhereLocked(rootFd.get(), sessionId);
    } catch (const std::system_error&) {
        return false; // no root, no session: nobody holds it
    }
}

bool SessionArtifactStore::isLive(const std::string& sessionId) const {
    const MutexLock lock(mutex_);
    return liveSessions_.count(sessionId) != 0;
}

SessionArtifactStore::FinalizationMark::FinalizationMark(SessionArtifactStore& store,
                                                         std::string sessionId, StopFlag stop)
    : store_(store), sessionId_(std::move(sessionId)) {
    const MutexLock lock(store_.mutex_);
    if (!store_.finalizingSessions_.emplace(sessionId_, std::move(stop)).second) {
        fail(Kind::finalizationInProgress);
    }
    try {
        store_.holdSessionLockLocked(sessionId_);
    } catch (...) {
        store_.finalizingSessions_.erase(sessionId_);
        throw;
    }
}

SessionArtifactStore::FinalizationMark::~FinalizationMark() {
    {
        const MutexLock lock(store_.mutex_);
        store_.finalizingSessions_.erase(sessionId_);
        store_.releaseSessionLockLocked(sessionId_);
    }
    store_.finalizationEnded_.notifyAll();
}

SessionArtifactStore::FinalizationMark
SessionArtifactStore::beginFinalization(const std::string& sessionId, StopFlag stop) {
    sessionDirectory(sessionId);
    return FinalizationMark(*this, sessionId, std::move(stop));
}

bool SessionArtifactStore::isFinalizing(const std::string& sessionId) const {
    const MutexLock lock(mutex_);
    return finalizingSessions_.count(sessionId) != 0;
}

SessionManifest SessionArtifactStore::markFinalizing(SessionManifest manifest) {
    const MutexLock lock(mutex_);
    manifest.updatedAt = now_();
    SessionManifest failed = manifest;
    failed.phase = SessionManifest::Phase::recoverableFailure;
    saveAsLocked(failed, preparedFailureFileName);
    manifest.phase = SessionManifest::Phase::finalizing;
    try {
        saveLocked(manifest);
    } catch (...) {
        removePreparedFailureLocked(manifest.sessionId());
        throw;
    }
    return manifest;
}

void SessionArtifactStore::failFinalization(SessionManifest finalizing) {
    const MutexLock lock(mutex_);
    finalizing.phase = SessionManifest::Phase::recoverableFailure;
    finalizing.updatedAt = now_();
    try {
        saveLocked(finalizing);
    } catch (...) {
        // The prepared mark differs only in its date. A manifest left "finalizing" by a process
        // that no longer finalises would say what is not so.
        const std::exception_ptr saveError = std::current_exception();
        try {
            const posix::UniqueFd folder =
                openSessionFolder(rootDirectory_, finalizing.sessionId());
            if (::renameat(folder.get(), std::string(preparedFailureFileName).c_str(), folder.get(),
                           std::string(manifestFileName).c_str()) == 0) {
                posix::syncDirectory(folder.get());
                return;
            }
        } catch (const std::exception&) {
        }
        std::rethrow_exception(saveError);
    }
    removePreparedFailureLocked(finalizing.sessionId());
}

SessionManifest SessionArtifactStore::complete(const SessionManifest& manifest,
                                               const RecordingCompletion& completion) {
    SessionManifest completed = manifest;
    completed.phase = SessionManifest::Phase::completed;
    completed.finalRecordingPath = completion.fileURL.filename().string();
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
        posix::syncDirectory(posix::openDirectory(finalFile.parent_path()).get());
    }
    saveLocked(completed);
    removePreparedFailureLocked(completed.sessionId());
    return completed;
}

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

bool SessionArtifactStore::isProtectedLocked(const std::string& sessionId) const {
    return liveSessions_.count(sessionId) != 0 || finalizingSessions_.count(sessionId) != 0;
}

} // namespace wexi
