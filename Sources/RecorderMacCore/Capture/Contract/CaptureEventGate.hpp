#pragma once

#include "RecorderMacCore/Capture/Contract/RecordingCaptureEvent.hpp"

#include <optional>
#include <vector>

namespace wexi {

// The events a gate releases when it opens, in the order to deliver them: markupDegraded, then
// sourceEnded, then diskFull, each at most once.
struct CaptureEventActivation {
    std::vector<RecordingCaptureEvent> events;

    friend bool operator==(const CaptureEventActivation&, const CaptureEventActivation&) = default;
};

// Holds a screen capture's events back until the service has announced the recording to the
// host, and shuts them off once the recording is being torn down. A plain value: its owner reads
// and changes it only on its capture queue.
class CaptureEventGate {
public:
    // Opens a prepared gate and answers the held events; answers nothing and changes nothing in
    // any other phase. A source that ended before activation leaves the gate closed for good.
    std::optional<CaptureEventActivation> activate();

    // Back to prepared with nothing held: a new recording's state is installed, or the old one
    // taken down.
    void reset();

    // Finishing or aborting has begun: every event from now on is dropped.
    void beginTeardown();

    // Whether to send the event now. While prepared, markupDegraded, sourceEnded and diskFull are
    // held (as flags, so a repeat changes nothing) and every other event is dropped.
    bool admit(const RecordingCaptureEvent& event);

    // Whether a stopped stream still counts as the end of the source.
    bool acceptsSourceEnd() const;

private:
    enum class Phase { prepared, active, terminal, teardown };

    Phase phase_ = Phase::prepared;
    bool preparedMarkupDegraded_ = false;
    bool preparedSourceEnded_ = false;
    bool preparedDiskFull_ = false;
};

} // namespace wexi
