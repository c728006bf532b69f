/*
 * Turns the buffers of a microphone session into sink calls and keeps that session alive across
 * device changes. A buffer goes from the session's thread to the delivery queue, where the gate
 * decides whether it is dropped, written or written as silence. The session, the device id and the
 * two flags belong to the lifecycle queue, the gate to the delivery queue, so no lock is needed.
 * started_ says that a session was started and not stopped here, wanted_ that the owner still
 * expects one; the two part when a move fails, and recovery relies on that.
 */
#include "RecorderMacCore/Microphone/MicrophoneCapture.hpp"

#include "Platform/Base/ExceptionDescription.hpp"
#include "Platform/Base/Log.hpp"
#include "RecorderMacCore/Microphone/CaptureDeviceSelection.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace wexi {

namespace {

constexpr const char* missing =
    "a microphone capture needs a sink, a queue, a session factory and a device list";

} // namespace

// The constructor is private, which rules out std::make_shared; a shared_ptr must own the object
// before weak_from_this() is of use to the handlers.
std::shared_ptr<MicrophoneCapture> MicrophoneCapture::create(Collaborators collaborators) {
    return std::shared_ptr<MicrophoneCapture>(new MicrophoneCapture(std::move(collaborators)));
}

// The delivery queue is checked during initialisation because deliverySequence_ dereferences it
// there; the other required collaborators can wait for the body. An absent log becomes logLine.
MicrophoneCapture::MicrophoneCapture(Collaborators collaborators)
    : writer_(std::move(collaborators.writer)),
      deliveryQueue_(std::move(collaborators.deliveryQueue)),
      deliverySequence_(deliveryQueue_ ? *deliveryQueue_ : throw std::invalid_argument(missing)),
      sessionFactory_(std::move(collaborators.sessionFactory)),
      deviceSnapshot_(std::move(collaborators.deviceSnapshot)),
      log_(collaborators.log ? std::move(collaborators.log) : LogWriter(&logLine)),
      deviceID_(std::move(collaborators.deviceID)),
      lifecycleQueue_(serialQueueLabel(QueueLabelSuffix::microphoneLifecycle)) {
    if (!writer_ || !sessionFactory_ || !deviceSnapshot_)
        throw std::invalid_argument(missing);
}

MicrophoneCapture::~MicrophoneCapture() = default;

MicrophoneSampleHandler MicrophoneCapture::makeSampleHandler() {
    // Runs on the session's thread. The capture is only looked at, never held, there: the last
    // reference must not be dropped on the thread that the session's own teardown joins.
    return [weak = weak_from_this(), queue = deliveryQueue_](AudioSampleBuffer&& buffer) {
        // Saves queueing a buffer for a capture that is gone; the check that counts is the lock on
        // the delivery queue.
        if (weak.expired())
            return;
        queue->async([weak, buffer = std::move(buffer)] {
            if (const auto self = weak.lock())
                self->deliver(buffer);
        });
    };
}

void MicrophoneCapture::deliver(const AudioSampleBuffer& buffer) {
    deliverySequence_.assertOnQueue();
    // The gate is asked when the buffer's turn comes, not when it was captured, so a mute queued
    // ahead of a buffer applies to it.
    switch (audioGate_.sampleDisposition()) {
    case RecordingAudioDisposition::drop:
        return;
    case RecordingAudioDisposition::write:
        writer_->append(buffer, false);
        return;
    case RecordingAudioDisposition::writeSilence:
        writer_->append(buffer, true);
        return;
    }
}

RecordingAudioGate& MicrophoneCapture::audioGate() {
    deliverySequence_.assertOnQueue();
    return audioGate_;
}

void MicrophoneCapture::log(std::string_view message) const {
    try {
        log_(LogPrefix::recorder, message);
    } catch (...) {
        // A log that cannot be written changes nothing about the recording.
    }
}

void MicrophoneCapture::startOnQueue() {
    lifecycleSequence_.assertOnQueue();
    ConfiguredMicrophoneCaptureSession configured =
        sessionFactory_->makeSession(deviceID_, makeSampleHandler());
    // The session becomes a member only after it has started. If start() throws, the local session
    // is destroyed and session_, deviceID_ and started_ keep their values, which
    // selectDeviceOnQueue builds on.
    configured.session->start();
    session_ = std::move(configured.session);
    deviceID_ = std::move(configured.deviceID);
    started_ = true;
}

void MicrophoneCapture::stopSessionOnQueue() noexcept {
    lifecycleSequence_.assertOnQueue();
    started_ = false;
    // session_ is empty before stop() runs, and the local destroys the session on return. wanted_
    // is left alone, since a device move stops the session too.
    const std::unique_ptr<MicrophoneCaptureSession> session = std::move(session_);
    if (session)
        session->stop();
}

void MicrophoneCapture::start() {
    lifecycleQueue_.sync([this] {
        lifecycleSequence_.assertOnQueue();
        // A second start keeps the session that runs.
        if (started_)
            return;
        startOnQueue();
        // Reached only when the start succeeded: after a failed first start the capture does not
        // count as wanted, and a later device change will not start it.
        wanted_ = true;
    });
}

void MicrophoneCapture::stop() noexcept {
    try {
        lifecycleQueue_.sync([this] {
            lifecycleSequence_.assertOnQueue();
            wanted_ = false;
            stopSessionOnQueue();
        });
    } catch (...) {
        // Only a call from the lifecycle queue itself can get here; nothing was stopped.
    }
}

void MicrophoneCapture::setEnabled(bool enabled) {
    // Returns before the gate changes; if the capture is gone by the time the block runs, nothing
    // happens.
    deliveryQueue_->async([weak = weak_from_this(), enabled] {
        if (const auto self = weak.lock())
            self->audioGate().setInputEnabled(enabled);
    });
}

void MicrophoneCapture::selectDeviceOnQueue(const std::optional<std::string>& deviceID) {
    lifecycleSequence_.assertOnQueue();
    // A capture that should be recording but is not (a failed move left it stopped) counts as
    // running: the new device is where it records from now on.
    const bool running = started_ || wanted_;
    const std::optional<std::string> previousID = deviceID_;
    if (started_)
        stopSessionOnQueue();
    deviceID_ = deviceID;
    if (!running)
        return;
    try {
        startOnQueue();
    } catch (...) {
        const std::exception_ptr first = std::current_exception();
        // startOnQueue writes deviceID_ only on success, so the refused id is still there and must
        // be replaced before the retry. Moving from "A" to a "B" that fails puts "A" back, starts
        // it again and throws B's error. If "A" fails as well, started_ stays false with "A"
        // noted, and continueOnQueue can pick it up later.
        deviceID_ = previousID;
        try {
            startOnQueue();
        } catch (...) {
            // The first failure is the one the caller hears of.
        }
        std::rethrow_exception(first);
    }
}

void MicrophoneCapture::selectDevice(const std::optional<std::string>& deviceID) {
    lifecycleQueue_.sync([this, &deviceID] { selectDeviceOnQueue(deviceID); });
}

bool MicrophoneCapture::continueOnQueue() {
    lifecycleSequence_.assertOnQueue();
    MicrophoneDeviceSnapshot snapshot;
    try {
        // One snapshot serves the whole decision, so the list and the default belong to the same
        // moment.
        snapshot = deviceSnapshot_();
    } catch (...) {
        log("microphone fallback failed; video capture will continue: " +
            describeException(std::current_exception()));
        return false;
    }
    const auto listed = [&snapshot](const std::string& id) {
        return std::any_of(
            snapshot.available.begin(), snapshot.available.end(),
            [&id](const CaptureDeviceDescriptor& device) { return device.id == id; });
    };
    if (deviceID_ && listed(*deviceID_)) {
        // started_ stays true when the system ends the session, so the session itself is asked
        // too.
        const bool recording = started_ && session_ && session_->isRunning();
        if (!wanted_ || recording)
            return true;
        // Its device is back, or was never gone while a failed move left the capture stopped.
        try {
            // Clears away a session that the system ended; without one this does nothing harmful.
            stopSessionOnQueue();
            startOnQueue();
            return true;
        } catch (...) {
            log("microphone fallback failed; video capture will continue: " +
                describeException(std::current_exception()));
            return false;
        }
    }
    const auto choice =
        CaptureDeviceSelection::resolve(deviceID_, snapshot.defaultID, snapshot.available);
    if (!choice) {
        log("no microphone is available; video capture will continue");
        return false;
    }
    try {
        // On a capture that is not running this only notes the id and still answers true. When the
        // move throws, the previous device may already be recording again, so false does not prove
        // that the capture is stopped.
        selectDeviceOnQueue(choice->id);
        return true;
    } catch (...) {
        log("microphone fallback failed; video capture will continue: " +
            describeException(std::current_exception()));
        return false;
    }
}

bool MicrophoneCapture::continueWithAvailableDevice() noexcept {
    try {
        return lifecycleQueue_.sync([this] { return continueOnQueue(); });
    } catch (...) {
        return false;
    }
}

std::optional<std::string> MicrophoneCapture::deviceID() const {
    // Going through the lifecycle queue makes the reader wait for a start or move in progress, so
    // it sees no half-changed state.
    return lifecycleQueue_.sync([this] {
        lifecycleSequence_.assertOnQueue();
        return deviceID_;
    });
}

bool MicrophoneCapture::isRecording() const {
    return lifecycleQueue_.sync([this] {
        lifecycleSequence_.assertOnQueue();
        return started_ && session_ && session_->isRunning();
    });
}

} // namespace wexi
