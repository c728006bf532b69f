#pragma once

#include "Platform/Base/MediaTime.hpp"
#include "RecorderMacCore/Writers/MP4WriterAppendOutcome.hpp"

namespace wexi {

// While a screen recording is paused, lets through the one frame that a markup capture barrier
// asked for, and tells the controller when the pause that the barrier closed must begin again,
// so that none of the paused time reaches the file. The pause is closed when the barrier is
// asked, so the terminal frame follows the last frame before the pause; it begins again with
// the first paused frame after the terminal frame was offered to the writer (so the terminal
// frame lasts one frame interval), or at once when the barrier gives up without a frame.
//
// Held by the screen capture controller, on its capture queue.
class CaptureBarrierVideoIntake {
public:
    // What becomes of a frame that arrives while the recording is paused.
    enum class PausedFrame {
        drop,
        // Dropped, and the pause begins again now.
        dropAndBeginPause,
        // The terminal frame: written although paused.
        write,
    };

    // The pause was closed at `closedAt` (capture clock) for a barrier: the first frame captured
    // at or after that moment may pass. An earlier frame was captured in the pause, and written
    // after the pause's removal it would land before the last frame already written.
    void acceptTerminalVideoFrame(MediaTime closedAt);

    // Asked for every frame that arrives while paused. At most one frame is written per
    // acceptTerminalVideoFrame().
    PausedFrame takePausedFrame(MediaTime presentationTime);

    // After every video append: the terminal frame has been offered to the writer, whatever the
    // outcome (one frame per barrier, also when the writer refused it), or any frame appended
    // while the terminal frame was awaited ends the wait for it.
    void finishAppend(const MP4WriterAppendOutcome& outcome);

    // The barrier failed or ended: true when the pause had been closed for a frame that never
    // came, so the pause must begin again now.
    bool withdraw();

    // A recording's start or end, or its resumption: nothing is let through.
    void reset() { phase_ = Phase::closed; }

    // The pause is closed and the terminal frame awaited.
    bool acceptsTerminalVideoFrame() const { return phase_ == Phase::awaitingFrame; }

private:
    enum class Phase { closed, awaitingFrame, frameAdmitted, frameOffered };

    Phase phase_ = Phase::closed;
    MediaTime closedAt_ = MediaTime::invalid();
};

} // namespace wexi
