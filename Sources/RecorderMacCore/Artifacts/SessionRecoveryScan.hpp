#pragma once

#include "Platform/Base/WallClock.hpp"
#include "RecorderMacCore/Artifacts/RecoverableSession.hpp"
#include "RecorderMacCore/Artifacts/SessionClaims.hpp"
#include "RecorderMacCore/Artifacts/SessionManifestFiles.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wexi {

// The walk over the root's session folders that recovery makes: which sessions can be offered
// (finalised again or opened), and the sweep of the old ones. A session that another process
// records or finalises is left alone by both, and one that this process claims is never swept.
// It keeps nothing but the folders and the names it has reported; the store calls it under the
// store's lock, with the store's claims.
//
// The root may be a folder that holds other things too (a user's videos folder): the sweep
// removes only folders that bear a session's mark, its manifest, its lock or the form of the
// ids the service makes, and leaves the rest alone, reporting each once to the log.
class SessionRecoveryScan {
public:
    // The ids the service gives its sessions: this prefix and 32 upper-case hexadecimal digits.
    static constexpr std::string_view generatedSessionIdPrefix = "session_";

    // The root's entry is a folder, not a link, that bears a session's mark: the service's form
    // of id, a manifest or a lock. The one test of what the store may remove, by the sweep or by
    // a delete; it creates nothing.
    static bool isMarkedAsSession(int rootFd, const std::string& name);

    // The folders are the store's; they outlive this.
    explicit SessionRecoveryScan(const SessionManifestFiles& folders);

    // Finalizable and completed sessions, latest updatedAt first, ties by id ascending.
    // Sessions whose manifest cannot be read are skipped.
    std::vector<RecoverableSession> recoverableSessions(const SessionClaims& claims) const;
    // Removes old sessions and returns their ids sorted: unreadable ones by their folder's
    // modification date and unrecoverable ones by updatedAt, both when earlier than olderThan;
    // recoverable ones when updatedAt is earlier than recoverableOlderThan. A folder that cannot
    // be removed is logged and skipped.
    std::vector<std::string> sweep(SessionClaims& claims, WallTime olderThan,
                                   WallTime recoverableOlderThan);
    // A capture that its process left "capturing" and that can be finalised from what reached
    // the disk: no process records it any more, its raw video and video start time are named and
    // the raw video holds at least one whole fragment.
    bool isAbandonedCapture(const SessionClaims& claims, const SessionManifest& manifest) const;

private:
    std::optional<RecoverableSession> recoverableSession(const SessionClaims& claims,
                                                         const SessionManifest& manifest) const;
    // The root's folders whose names are session ids; with `others`, the root's other entries
    // that are not hidden.
    std::vector<std::string> listSessionIds(int rootFd,
                                            std::vector<std::string>* others = nullptr) const;
    // Logs, once for each name, an entry of the root that the sweep leaves alone.
    void reportLeftAlone(const std::string& name);

    const SessionManifestFiles& folders_;
    std::set<std::string> reportedLeftAlone_;
};

} // namespace wexi
