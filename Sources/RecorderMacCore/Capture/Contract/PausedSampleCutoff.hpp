#pragma once

#include "Platform/Base/MediaTime.hpp"

namespace wexi {

// The capture threads stamp a frame or an audio buffer when they read it and post it to the
// capture queue afterwards, so a resume can overtake samples that were captured during the
// pause. Such a sample belongs to the pause: once the pause is cut from the timeline it would
// land before what was written before the pause (a frame the file cannot place, sound that
// shifts everything after it). The cutoff is the capture-clock time of the last resume; samples
// stamped earlier are dropped at intake.
//
// Capture queue only.
class PausedSampleCutoff {
public:
    void resumed(MediaTime at) { resumedAt_ = at; }
    void reset() { resumedAt_ = MediaTime::invalid(); }

    bool admits(MediaTime presentationTime) const {
        return !resumedAt_.isNumeric() || !presentationTime.isNumeric() ||
               !(presentationTime < resumedAt_);
    }

private:
    MediaTime resumedAt_ = MediaTime::invalid();
};

} // namespace wexi
