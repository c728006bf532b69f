#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingCapturing.hpp"
#include "RecorderMacCore/Service/RecorderEventEmitter.hpp"
#include "RecorderMacCore/Service/RecorderServiceError.hpp"
#include "RecorderMacCore/Service/RecordingSessionState.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"

#include <memory>
#include <utility>

namespace wexi {

struct FinalizationReport;

// The recorder service's one lock and the state that its parts (the command handler, the
// finalisation reporting, the recovery and preview commands, the in-recording controls and the
// reporting of the collaborators' events) share under it. Whoever holds the lock may read and
// change every field; whoever does not touches none of them. The lock is never held while a
// collaborator is called, the event emitter's sink aside (a leaf that writes a line): so event
// lines leave in the order of their numbers.
//
// The parts reach this state through a reference they are given; their members that run under
// the lock take that reference as an argument, so that the analysis checks the caller holds the
// lock of that very monitor.
struct RecorderServiceMonitor {
    RecorderServiceMonitor(RecorderEventEmitter::EventSink sink, WallClock clock)
        : events(std::move(sink), std::move(clock)) {}

    mutable Mutex mutex;
    RecorderEventEmitter events WEXI_GUARDED_BY(mutex);
    RecordingSessionState session WEXI_GUARDED_BY(mutex);
    // The live recording, absent between recordings.
    std::shared_ptr<RecordingCapturing> capture WEXI_GUARDED_BY(mutex);
    // A camera recording taps the hub's preview: it decides "camera.preview.stop" and what a
    // lost camera means.
    bool captureIsCamera WEXI_GUARDED_BY(mutex) = false;
    bool cameraPreviewStopPending WEXI_GUARDED_BY(mutex) = false;
    // The one background finalisation whose end is reported; the jobs it replaced run on only
    // until the store returns, and report nothing. What it points to is guarded by the lock too.
    std::shared_ptr<FinalizationReport> finalization WEXI_GUARDED_BY(mutex);

    // The session goes back to none, with its numbering.
    void resetSessionLocked() WEXI_REQUIRES(mutex) {
        session = RecordingSessionState{};
        events.restartSessionSequence();
    }
    // The session check of every command that acts on the live recording: the command's
    // "sessionId" equals the held one (both absent counts as equal) and a capture is held.
    // Answers the capture; notRecording otherwise. Takes the lock.
    std::shared_ptr<RecordingCapturing> liveCapture(const RecorderCommand& command)
        WEXI_EXCLUDES(mutex) {
        MutexLock lock(mutex);
        if (command.sessionId != session.sessionId || !capture) {
            throw RecorderServiceError(RecorderServiceError::Kind::notRecording);
        }
        return capture;
    }
    // Drops the capture and answers whether a "camera.preview.stop" waited for it.
    bool releaseCaptureLocked() WEXI_REQUIRES(mutex) {
        capture.reset();
        captureIsCamera = false;
        return std::exchange(cameraPreviewStopPending, false);
    }
};

} // namespace wexi
