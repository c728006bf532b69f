/*
 * Steps one frame through the phases: awaited, admitted by takePausedFrame(), offered once
 * finishAppend() reports its append, then closed by the next paused frame.
 */
#include "RecorderMacCore/Markup/CaptureBarrierVideoIntake.hpp"

namespace wexi {

void CaptureBarrierVideoIntake::acceptTerminalVideoFrame(MediaTime closedAt) {
    phase_ = Phase::awaitingFrame;
    closedAt_ = closedAt;
}

CaptureBarrierVideoIntake::PausedFrame
CaptureBarrierVideoIntake::takePausedFrame(MediaTime presentationTime) {
    switch (phase_) {
    case Phase::awaitingFrame:
        // With the pause closed at 10 s, a frame at 9.9 s is dropped and the wait goes on, while
        // one at 10 s passes. Without a numeric closing time, any numeric timestamp passes.
        if (!presentationTime.isNumeric() ||
            (closedAt_.isNumeric() && presentationTime < closedAt_)) {
            return PausedFrame::drop;
        }
        phase_ = Phase::frameAdmitted;
        return PausedFrame::write;
    case Phase::frameOffered:
        phase_ = Phase::closed;
        return PausedFrame::dropAndBeginPause;
    case Phase::closed:
    // The admitted frame has not reached finishAppend() yet, so the pause must not begin again
    // here.
    case Phase::frameAdmitted:
        return PausedFrame::drop;
    }
    return PausedFrame::drop;
}

void CaptureBarrierVideoIntake::finishAppend(const MP4WriterAppendOutcome& outcome) {
    if (phase_ == Phase::frameAdmitted) {
        phase_ = Phase::frameOffered;
    } else if (phase_ == Phase::awaitingFrame &&
               outcome.kind() == MP4WriterAppendOutcome::Kind::appended) {
        phase_ = Phase::closed;
    }
}

bool CaptureBarrierVideoIntake::withdraw() {
    // A frame already let through still reaches the writer (its composition may be in flight),
    // and the pause begins again after it as usual.
    if (phase_ != Phase::awaitingFrame) {
        return false;
    }
    phase_ = Phase::closed;
    return true;
}

} // namespace wexi
