/*
 * Turns reports from a capture, the camera hub and the microphone preview into recorder events.
 * Each method picks an event name, fills in the fields that kind carries and hands the event to
 * the monitor's emitter: session events for what belongs to a recording, application events for
 * device changes, preview status and levels. The caller already holds the monitor's mutex, which
 * covers both the session state read here and the emission. Besides emitting, the code changes
 * only the flag that keeps the markup warning from repeating.
 */
#include "RecorderMacCore/Service/CollaboratorEventReporter.hpp"

#include <utility>

namespace wexi {

void CollaboratorEventReporter::captureEventLocked(RecorderServiceMonitor& monitor,
                                                   const RecordingCaptureEvent& event,
                                                   const std::string& originSessionId) {
    RecordingSessionState& session = monitor.session;
    // A late report from a capture whose session is no longer held stops here, so it cannot go out
    // under another session's ID. Its device changes are dropped too, although that event names no
    // session.
    if (!session.holds(originSessionId)) {
        return;
    }
    switch (event.kind()) {
    case RecordingCaptureEvent::Kind::cursorClicked: {
        RecorderEvent fields{.event = RecorderEventName::cursorClicked};
        fields.sessionId = session.sessionId;
        monitor.events.emitSessionEvent(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::markupDegraded: {
        const bool live =
            session.state == RecordingState::recording || session.state == RecordingState::paused;
        // A report outside recording and paused returns before the flag is set, so a later one in
        // a live state can still go out. Of two live reports, the first is emitted and the second
        // ends here.
        if (!live || session.markupDegradedEmitted) {
            return;
        }
        session.markupDegradedEmitted = true;
        RecorderEvent fields{.event = RecorderEventName::markupDegraded};
        fields.sessionId = session.sessionId;
        fields.error = RecorderStableError(RecorderStableErrorCode::markupUnavailable);
        monitor.events.emitSessionEvent(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::sourceEnded: {
        // The event has to name the source that ended; with none active there is nothing to tell.
        if (!session.activeSourceId) {
            return;
        }
        RecorderEvent fields{.event = RecorderEventName::sourceEnded};
        fields.sessionId = session.sessionId;
        fields.sourceId = session.activeSourceId;
        monitor.events.emitSessionEvent(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::devicesChanged: {
        RecorderEvent fields{.event = RecorderEventName::devicesChanged};
        // A capture report that names no source type counts as a microphone change.
        fields.deviceType = event.sourceType().value_or(RecorderSourceType::microphone);
        monitor.events.emitApplicationEvent(std::move(fields));
        break;
    }
    case RecordingCaptureEvent::Kind::diskFull:
        // Ends the recording: handled with the command lock, never under this one.
        break;
    }
}

void CollaboratorEventReporter::cameraHubEventLocked(RecorderServiceMonitor& monitor,
                                                     const CameraHubEvent& event) {
    switch (event.kind) {
    case CameraHubEvent::Kind::status: {
        RecorderEvent fields{.event = RecorderEventName::cameraPreviewStatus};
        fields.previewId = event.previewId;
        fields.state = event.state;
        fields.effects = event.effects;
        if (event.error) {
            fields.error = RecorderStableError(*event.error);
        }
        monitor.events.emitApplicationEvent(std::move(fields));
        break;
    }
    case CameraHubEvent::Kind::deviceLost:
        // Ends the recording that taps the preview: the service's.
        break;
    case CameraHubEvent::Kind::devicesChanged: {
        RecorderEvent fields{.event = RecorderEventName::devicesChanged};
        fields.deviceType = RecorderSourceType::camera;
        monitor.events.emitApplicationEvent(std::move(fields));
        break;
    }
    }
}

void CollaboratorEventReporter::microphonePreviewEventLocked(RecorderServiceMonitor& monitor,
                                                             const MicrophonePreviewEvent& event) {
    if (event.kind == MicrophonePreviewEvent::Kind::level) {
        RecorderEvent fields{.event = RecorderEventName::microphoneLevel};
        fields.previewId = event.previewID;
        // The preview promises only about 0 to 1, so its level passes through clampedFraction
        // before it reaches the host.
        fields.level = clampedFraction(event.level);
        monitor.events.emitApplicationEvent(std::move(fields));
        return;
    }
    // The kind has two values, so what is not a level is a device change; its preview ID and level
    // are not passed on.
    RecorderEvent fields{.event = RecorderEventName::devicesChanged};
    fields.deviceType = RecorderSourceType::microphone;
    monitor.events.emitApplicationEvent(std::move(fields));
}

} // namespace wexi
