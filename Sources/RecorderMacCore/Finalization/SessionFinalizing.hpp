#pragma once

#include "RecorderMacCore/Finalization/RecordingCompletion.hpp"

#include <functional>
#include <string>

namespace wexi {

// Turns a stopped session into its final recording: the session store's finalisation, as the
// service's background jobs call it. The call blocks until the session is completed or has
// failed, whatever the caller does meanwhile. Progress fractions (0 to 1) arrive on a thread of
// the finaliser's choosing while it runs. Too little room fails with SessionArtifactStoreError
// insufficientDiskSpace; every other failure is told apart from it only by its type.
class SessionFinalizing {
public:
    using Progress = std::function<void(double fraction)>;

    virtual ~SessionFinalizing() = default;

    virtual RecordingCompletion retryFinalization(const std::string& sessionId,
                                                  Progress progress) = 0;

    // Asks a running finalisation of the session to stop early: the session is about to be
    // deleted, and the caller waits for retryFinalization to return before it deletes the
    // folder. A finaliser that cannot stop early ignores it and runs on to its end.
    virtual void cancelFinalization(const std::string& sessionId) { (void)sessionId; }
};

} // namespace wexi
