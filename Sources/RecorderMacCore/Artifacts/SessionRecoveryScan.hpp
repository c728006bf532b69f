#pragma once

#include "Platform/Base/WallClock.hpp"
#include "RecorderMacCore/Artifacts/RecoverableSession.hpp"
#include "RecorderMacCore/Artifacts/SessionClaims.hpp"
#include "RecorderMacCore/Artifacts/SessionManifestFiles.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wexi {

// The walk over the root's session folders that recovery makes: which sessions can be offered
// (finalised again or opened), and the sweep of the old ones. A session that another process
// records or finalises is left alone by both, and one that this process claims is never swept.
// It keeps nothing but the folders; the store calls it under the store's lock, with the store's
// claims.
class SessionRecoveryScan {
public:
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
                                   WallTime recoverableOlderThan) const;
    // A capture that its process left "capturing" and that can be finalised from what reached
    // the disk: no process records it any more, its raw video and video start time are named and
    // the raw video holds at least one whole fragment.
    bool isAbandonedCapture(const SessionClaims& claims, const SessionManifest& manifest) const;

private:
    std::optional<RecoverableSession> recoverableSession(const SessionClaims& claims,
                                                         const SessionManifest& manifest) const;
    std::vector<std::string> listSessionIds(int rootFd) const;

    const SessionManifestFiles& folders_;
};

} // namespace wexi
