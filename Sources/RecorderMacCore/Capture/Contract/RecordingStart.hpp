#pragma once

#include "Platform/Base/WallClock.hpp"

namespace wexi {

// The answer of a capture that has started.
struct RecordingStart {
    // When the capture had started: taken as the last step of a successful start.
    WallTime startedAt;
    // The host's markup overlay window is part of the captured pixels, so the recorder does not
    // burn live markup into the frames itself.
    bool markupOverlayIncluded = false;

    friend bool operator==(const RecordingStart&, const RecordingStart&) = default;
};

} // namespace wexi
