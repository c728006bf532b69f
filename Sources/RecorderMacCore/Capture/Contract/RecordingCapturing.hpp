#pragma once

#include "RecorderMacCore/Capture/Contract/RecordingCaptureEvent.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingStart.hpp"
#include "RecorderProtocol/CaptureOverlayConfig.hpp"
#include "RecorderProtocol/RecordingConfig.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace wexi {

struct MarkupBatch;

// The one interface through which the service drives a recording in progress, whatever records
// it (the screen capture or the camera recorder). Every call blocks its caller until the capture
// has done its part on its own queue; the service makes one call at a time, but a capture's
// events may reach the sink while a call is waiting.
//
// Order of calls for one recording: setEventSink, start, activate (after the service has
// announced the recording), any of the in-recording calls, then finishCapture or abort, after
// which the capture is dropped. A start that throws has undone whatever it began.
class RecordingCapturing {
public:
    virtual ~RecordingCapturing() = default;

    // Installs the sink for the rest of the capture's life; a later call replaces it. By default
    // the capture reports nothing and ignores the sink.
    virtual void setEventSink(RecordingCaptureEventSink sink) noexcept;

    // Starts recording into the session folder of sessionId. The configuration's target and
    // microphone are already resolved to native identifiers.
    virtual RecordingStart start(const RecordingConfig& config, const std::string& sessionId) = 0;

    // From now on the capture's events reach the sink. Does nothing by default.
    virtual void activate() noexcept;

    virtual void pause() = 0;
    virtual void resume() = 0;

    // Applies a changed camera bubble window (none: no bubble). Never fails: a capture only logs
    // what went wrong. Does nothing by default.
    virtual void
    updateCaptureOverlays(const std::optional<CaptureOverlayConfig>& cameraBubble) noexcept;

    // Told that the source it records ended outside it (a camera that was unplugged): what it
    // holds of the recording reaches the file system before it returns, so that a process that
    // ends then loses none of what the source gave. Never fails; does nothing by default (a
    // capture that learns of its source's end itself).
    virtual void sourceEnded() noexcept;

    // Stops, closes everything written and leaves the manifest ready for finalisation; answers
    // the session id.
    virtual std::string finishCapture() = 0;

    // Stops and discards what was written. Never fails.
    virtual void abort() noexcept = 0;

    // Applies one live-markup batch and answers the scene's revision after it. By default there
    // is no markup: MarkupSceneError unavailable.
    virtual std::int64_t applyMarkup(const MarkupBatch& batch);

    // Waits for a video frame appended after the call and answers its append sequence. By
    // default there is no markup: MarkupSceneError unavailable.
    virtual std::uint64_t captureMarkupBarrier();

    virtual void setMicrophoneEnabled(bool enabled) = 0;

    // Switches to another microphone, named by its native device identifier.
    virtual void selectMicrophone(const std::string& deviceId) = 0;
};

} // namespace wexi
