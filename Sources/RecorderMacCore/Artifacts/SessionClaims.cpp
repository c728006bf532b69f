#include "RecorderMacCore/Artifacts/SessionClaims.hpp"

#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {
namespace {

using Kind = SessionArtifactStoreError::Kind;

// Another process may hold a session's lock for an instant only, to see whether it is held.
constexpr int lockAttempts = 20;
constexpr auto lockRetryDelay = std::chrono::milliseconds(5);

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

SessionClaims::SessionClaims(const SessionManifestFiles& folders) : folders_(folders) {}

void SessionClaims::markLive(const std::string& sessionId) {
    if (liveSessions_.count(sessionId) != 0) {
        return;
    }
    holdLock(sessionId);
    liveSessions_.insert(sessionId);
}

void SessionClaims::clearLive(const std::string& sessionId) {
    if (liveSessions_.erase(sessionId) != 0) {
        releaseLock(sessionId);
    }
}

bool SessionClaims::isLive(const std::string& sessionId) const {
    return liveSessions_.count(sessionId) != 0;
}

void SessionClaims::beginFinalizing(const std::string& sessionId, StopFlag stop) {
    if (!finalizingSessions_.emplace(sessionId, std::move(stop)).second) {
        throw SessionArtifactStoreError(Kind::finalizationInProgress);
    }
    try {
        holdLock(sessionId);
    } catch (...) {
        finalizingSessions_.erase(sessionId);
        throw;
    }
}

void SessionClaims::endFinalizing(const std::string& sessionId) {
    finalizingSessions_.erase(sessionId);
    releaseLock(sessionId);
}

bool SessionClaims::isFinalizing(const std::string& sessionId) const {
    return finalizingSessions_.count(sessionId) != 0;
}

bool SessionClaims::requestFinalizationStop(const std::string& sessionId) {
    const auto running = finalizingSessions_.find(sessionId);
    if (running == finalizingSessions_.end()) {
        return false;
    }
    running->second.request();
    return true;
}

bool SessionClaims::isProtected(const std::string& sessionId) const {
    return isLive(sessionId) || isFinalizing(sessionId);
}

void SessionClaims::holdLock(const std::string& sessionId) {
    if (const auto held = heldLocks_.find(sessionId); held != heldLocks_.end()) {
        ++held->second.holders;
        return;
    }
    const posix::UniqueFd folder = folders_.openFolder(sessionId);
    const std::string name(lockFileName);
    for (int attempt = 1;; ++attempt) {
        // No process locks anything but a regular file there: whatever else stands in the lock's
        // place (a folder, a link, a FIFO) is nobody's lock and goes, unfollowed, so that it
        // cannot keep the session from being recorded, finalised or deleted.
        const auto planted = posix::statAt(folder.get(), name);
        if (planted && !S_ISREG(planted->st_mode)) {
            keepingModificationDate(folder.get(), [&] {
                posix::removeTreeAt(folder.get(), name);
                return 0;
            });
        }
        // Not blocking and not taking a terminal, should something other than a file be put
        // there again before the open.
        posix::UniqueFd descriptor(keepingModificationDate(folder.get(), [&] {
            return ::openat(folder.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                            0600);
        }));
        if (!descriptor) {
            if ((errno == ELOOP || errno == EISDIR) && attempt < lockAttempts) {
                continue;
            }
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
            if (::fstat(descriptor.get(), &locked) == 0 && S_ISREG(locked.st_mode) &&
                ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                locked.st_ino == named.st_ino && locked.st_dev == named.st_dev) {
                heldLocks_.emplace(sessionId, HeldLock{std::move(descriptor), 1});
                return;
            }
        }
        if (attempt == lockAttempts) {
            throw SessionArtifactStoreError(Kind::sessionInUse);
        }
        std::this_thread::sleep_for(lockRetryDelay);
    }
}

void SessionClaims::releaseLock(const std::string& sessionId) {
    const auto held = heldLocks_.find(sessionId);
    if (held == heldLocks_.end() || --held->second.holders > 0) {
        return;
    }
    // The file goes while the lock is held, so that a session's folder keeps no trace of it;
    // the folder itself may be gone already.
    try {
        const posix::UniqueFd folder = folders_.openFolder(sessionId);
        keepingModificationDate(folder.get(), [&] {
            return ::unlinkat(folder.get(), std::string(lockFileName).c_str(), 0);
        });
    } catch (const std::exception&) {
    }
    // Closing the only descriptor releases the lock.
    heldLocks_.erase(held);
}

bool SessionClaims::lockedElsewhere(int rootFd, const std::string& sessionId) const {
    if (heldLocks_.count(sessionId) != 0) {
        return false;
    }
    try {
        const posix::UniqueFd folder = posix::openDirectoryAt(rootFd, sessionId);
        // Not created here: a folder that no process ever locked stays as it is.
        const posix::UniqueFd descriptor(::openat(folder.get(), std::string(lockFileName).c_str(),
                                                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        // Only a regular file is ever locked by a recorder.
        if (!descriptor || ::fstat(descriptor.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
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

} // namespace wexi
