#pragma once

#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Base/StopFlag.hpp"
#include "RecorderMacCore/Artifacts/SessionManifestFiles.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace wexi {

// What this process claims of the sessions under the root: the ones it records (live marks), the
// ones it finalises (each with the flag that stops its run), and the sessions' locks, by which
// other processes learn of both.
//
// A session's lock is an advisory lock (flock) on "session.lock" in its folder, which the kernel
// releases when the process ends however it ends. This process takes it once, for its first
// claim of the session, and lets go with its last; the file goes with the lock, and neither
// changes the folder's modification date, by which the sweep judges an unreadable session.
//
// Not synchronised itself: the store calls it under the store's lock.
class SessionClaims {
public:
    static constexpr std::string_view lockFileName = "session.lock";

    // The folders are the store's; they outlive this.
    explicit SessionClaims(const SessionManifestFiles& folders);

    // A recording of this process. The mark takes the session's lock: sessionInUse when another
    // process holds it. A second mark is no second claim.
    void markLive(const std::string& sessionId);
    void clearLive(const std::string& sessionId);
    bool isLive(const std::string& sessionId) const;

    // A finalisation of this process, with its run's stop flag; finalizationInProgress when one
    // is marked already, sessionInUse when another process holds the session's lock.
    void beginFinalizing(const std::string& sessionId, StopFlag stop);
    void endFinalizing(const std::string& sessionId);
    bool isFinalizing(const std::string& sessionId) const;
    // Asks the session's finalisation run to stop; false when none is marked.
    bool requestFinalizationStop(const std::string& sessionId);

    // Recorded or finalised here: kept out of every sweep.
    bool isProtected(const std::string& sessionId) const;

    // The session's lock, held while the caller changes the session (the first holder takes it,
    // the last one releases it); sessionInUse when another process holds it.
    void holdLock(const std::string& sessionId);
    void releaseLock(const std::string& sessionId);
    // Another process holds the session's lock right now.
    bool lockedElsewhere(int rootFd, const std::string& sessionId) const;

private:
    struct HeldLock {
        posix::UniqueFd descriptor;
        int holders = 0;
    };

    const SessionManifestFiles& folders_;
    std::set<std::string> liveSessions_;
    std::map<std::string, HeldLock> heldLocks_;
    std::map<std::string, StopFlag> finalizingSessions_;
};

} // namespace wexi
