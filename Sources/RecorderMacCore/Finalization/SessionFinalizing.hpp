#pragma once

#include "Platform/Base/StopFlag.hpp"
#include "RecorderMacCore/Artifacts/RecordingCompletion.hpp"

#include <functional>
#include <string>

namespace wexi {

// Turns a stopped session into its final recording, as the service's background jobs ask for it.
// The call blocks until the session is completed, has failed, or has stopped early because `stop`
// was requested (a failure too; the session stays finalizable). Progress fractions (0 to 1)
// arrive on a thread of the finaliser's choosing while it runs. Too little room fails with
// SessionArtifactStoreError insufficientDiskSpace; every other failure is told apart from it only
// by its type.
class SessionFinalizing {
public:
    using Progress = std::function<void(double fraction)>;

    virtual ~SessionFinalizing() = default;

    virtual RecordingCompletion retryFinalization(const std::string& sessionId, Progress progress,
                                                  StopFlag stop) = 0;
};

} // namespace wexi
