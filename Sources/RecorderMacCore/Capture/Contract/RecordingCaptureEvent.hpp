#pragma once

#include "RecorderProtocol/RecorderSourceType.hpp"

#include <functional>
#include <optional>

namespace wexi {

// Something a capture reports to the service while it records.
class RecordingCaptureEvent {
public:
    enum class Kind { devicesChanged, cursorClicked, markupDegraded, sourceEnded, diskFull };

    // The list of capture devices of this kind changed during the recording.
    static RecordingCaptureEvent devicesChanged(RecorderSourceType sourceType) {
        return RecordingCaptureEvent(Kind::devicesChanged, sourceType);
    }
    // A mouse button went down anywhere on screen.
    static RecordingCaptureEvent cursorClicked() {
        return RecordingCaptureEvent(Kind::cursorClicked);
    }
    // Live markup can no longer be burnt into the frames.
    static RecordingCaptureEvent markupDegraded() {
        return RecordingCaptureEvent(Kind::markupDegraded);
    }
    // The captured source stopped delivering.
    static RecordingCaptureEvent sourceEnded() { return RecordingCaptureEvent(Kind::sourceEnded); }
    // A write of the recording's files was refused because their volume is full: the recording
    // cannot go on, and everything written before the refusal is kept.
    static RecordingCaptureEvent diskFull() { return RecordingCaptureEvent(Kind::diskFull); }

    Kind kind() const noexcept { return kind_; }
    // The payload of devicesChanged; no value for the other kinds.
    std::optional<RecorderSourceType> sourceType() const noexcept { return sourceType_; }

    friend bool operator==(const RecordingCaptureEvent&, const RecordingCaptureEvent&) = default;

private:
    explicit RecordingCaptureEvent(Kind kind, std::optional<RecorderSourceType> sourceType = {})
        : kind_(kind), sourceType_(sourceType) {}

    Kind kind_;
    std::optional<RecorderSourceType> sourceType_;
};

// Where a capture reports its events. It returns nothing, must not throw, and may be called from
// any thread (never from the capture's own queue).
using RecordingCaptureEventSink = std::function<void(const RecordingCaptureEvent&)>;

} // namespace wexi
