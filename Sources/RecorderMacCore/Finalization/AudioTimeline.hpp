#pragma once

namespace wexi {

// Where a side file lands on the video's timeline, in seconds.
struct AudioTrackPlacement {
    // How much of the beginning of the side file is skipped.
    double sourceOffset = 0;
    // Where on the video's timeline the kept part begins.
    double destinationOffset = 0;

    friend bool operator==(const AudioTrackPlacement&, const AudioTrackPlacement&) = default;
};

struct AudioTimeline {
    AudioTimeline() = delete;

    // Both times in seconds on the same clock. Audio that began before the first video frame is
    // cut; audio that began later is delayed by the difference.
    static AudioTrackPlacement placement(double audioStart, double videoStart) {
        const double delta = audioStart - videoStart;
        if (delta >= 0)
            return {0, delta};
        return {-delta, 0};
    }
};

} // namespace wexi
