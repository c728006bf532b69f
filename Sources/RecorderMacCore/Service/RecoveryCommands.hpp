#pragma once

#include "Platform/Base/WallClock.hpp"
#include "RecorderMacCore/Service/FinalizationReporter.hpp"
#include "RecorderMacCore/Service/RecorderServiceMonitor.hpp"
#include "RecorderProtocol/JSONValue.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"

#include <memory>
#include <string>

namespace wexi {

class SessionArtifactStore;
struct RecoverableSession;

// The commands on the sessions that earlier recordings left behind: "recovery.list" (after a
// sweep of stale ones), "recording.retryFinalization" and "recovery.delete". They run as the
// service's commands do, one at a time, and share its monitor: each copies out what it needs
// under the lock, calls the store without it, and takes the lock again to change the state.
// Each returns the success value or throws; the service maps the failure.
class RecoveryCommands {
public:
    // Without a store the commands are refused.
    RecoveryCommands(RecorderServiceMonitor& monitor, FinalizationReporter& finalizations,
                     std::shared_ptr<SessionArtifactStore> store, WallClock clock);

    JSONValue list();
    JSONValue retryFinalization(const RecorderCommand& command);
    JSONValue discard(const RecorderCommand& command);

private:
    // What the list tells of one session.
    static JSONValue sessionValue(const RecoverableSession& session);
    // Whether another process records or finalises the session now. An id that the store
    // refuses names no session that anyone holds: the finalisation refuses it in its turn.
    bool isHeldElsewhere(const std::string& sessionId) const;

    RecorderServiceMonitor& monitor_;
    FinalizationReporter& finalizations_;
    const std::shared_ptr<SessionArtifactStore> store_;
    const WallClock clock_;
};

} // namespace wexi
