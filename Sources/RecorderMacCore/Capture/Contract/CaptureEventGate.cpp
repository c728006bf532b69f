#include "RecorderMacCore/Capture/Contract/CaptureEventGate.hpp"

namespace wexi {

std::optional<CaptureEventActivation> CaptureEventGate::activate() {
    if (phase_ != Phase::prepared)
        return std::nullopt;
    CaptureEventActivation activation;
    if (preparedMarkupDegraded_)
        activation.events.push_back(RecordingCaptureEvent::markupDegraded());
    if (preparedSourceEnded_)
        activation.events.push_back(RecordingCaptureEvent::sourceEnded());
    // A recording that cannot be written must be failed even when its source ended too.
    if (preparedDiskFull_)
        activation.events.push_back(RecordingCaptureEvent::diskFull());
    phase_ = preparedSourceEnded_ ? Phase::terminal : Phase::active;
    preparedMarkupDegraded_ = false;
    preparedSourceEnded_ = false;
    preparedDiskFull_ = false;
    return activation;
}

void CaptureEventGate::reset() {
    phase_ = Phase::prepared;
    preparedMarkupDegraded_ = false;
    preparedSourceEnded_ = false;
    preparedDiskFull_ = false;
}

void CaptureEventGate::beginTeardown() {
    phase_ = Phase::teardown;
    preparedMarkupDegraded_ = false;
    preparedSourceEnded_ = false;
    preparedDiskFull_ = false;
}

bool CaptureEventGate::admit(const RecordingCaptureEvent& event) {
    switch (phase_) {
    case Phase::active:
        return true;
    case Phase::terminal:
        // The source ended before the host heard of the recording, which goes on being written
        // until the host stops it: a full disk still ends it.
        return event.kind() == RecordingCaptureEvent::Kind::diskFull;
    case Phase::teardown:
        return false;
    case Phase::prepared:
        break;
    }
    switch (event.kind()) {
    case RecordingCaptureEvent::Kind::markupDegraded:
        preparedMarkupDegraded_ = true;
        break;
    case RecordingCaptureEvent::Kind::sourceEnded:
        preparedSourceEnded_ = true;
        break;
    case RecordingCaptureEvent::Kind::diskFull:
        preparedDiskFull_ = true;
        break;
    case RecordingCaptureEvent::Kind::devicesChanged:
    case RecordingCaptureEvent::Kind::cursorClicked:
        break;
    }
    return false;
}

bool CaptureEventGate::acceptsSourceEnd() const {
    return phase_ == Phase::prepared || phase_ == Phase::active;
}

} // namespace wexi
