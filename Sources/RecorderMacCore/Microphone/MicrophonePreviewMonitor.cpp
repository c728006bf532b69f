#include "RecorderMacCore/Microphone/MicrophonePreviewMonitor.hpp"

#include "RecorderMacCore/Microphone/MicrophonePreviewError.hpp"

#include <algorithm>
#include <stdexcept>

namespace wexi {

namespace {

std::uint64_t bufferNanoseconds(const AudioSampleBuffer& buffer) {
    if (buffer.sampleRate <= 0 || buffer.frameCount <= 0)
        return 0;
    return static_cast<std::uint64_t>(buffer.frameCount) * 1'000'000'000ull /
           static_cast<std::uint64_t>(buffer.sampleRate);
}

} // namespace

std::shared_ptr<MicrophonePreviewMonitor>
MicrophonePreviewMonitor::create(Collaborators collaborators) {
    std::shared_ptr<MicrophonePreviewMonitor> monitor(
        new MicrophonePreviewMonitor(std::move(collaborators)));
    monitor->observeDevices();
    return monitor;
}

MicrophonePreviewMonitor::MicrophonePreviewMonitor(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      events_(std::make_shared<SerialQueue>(
          serialQueueLabel(std::string(QueueLabelSuffix::microphonePreview) + ".events"))),
      queue_(std::make_shared<SerialQueue>(serialQueueLabel(QueueLabelSuffix::microphonePreview),
                                           collaborators_.queueClock)) {
    if (!collaborators_.devices || !collaborators_.streams ||
        !collaborators_.isMicrophoneAuthorized || !collaborators_.clock)
        throw std::invalid_argument("the microphone preview needs devices, streams, a "
                                    "permission check and a clock");
}

MicrophonePreviewMonitor::~MicrophonePreviewMonitor() {
    if (stream_)
        stream_->stop();
    deviceObservation_.reset();
}

void MicrophonePreviewMonitor::observeDevices() {
    if (!collaborators_.deviceNotifications)
        return;
    // The notifier's thread only hands the news on; the monitor is looked at on its own queue.
    auto observation = collaborators_.deviceNotifications->observeCaptureDeviceChanges(
        [weak = weak_from_this(), queue = queue_] {
            queue->async([weak] {
                const auto self = weak.lock();
                if (!self)
                    return;
                self->previewSequence_.assertOnQueue();
                self->emit(MicrophonePreviewEvent::devicesChanged(), std::nullopt);
                // The change may be the previewed microphone coming back.
                if (self->stream_ && !self->stream_->isRunning())
                    self->reopenOnQueue();
            });
        });
    queue_->sync([this, &observation] {
        previewSequence_.assertOnQueue();
        deviceObservation_ = std::move(observation);
    });
}

void MicrophonePreviewMonitor::setEventSink(MicrophonePreviewEventSink sink) {
    MutexLock lock(sinkMutex_);
    sink_ = std::move(sink);
}

void MicrophonePreviewMonitor::emit(const MicrophonePreviewEvent& event,
                                    std::optional<std::uint64_t> generation) {
    // A level is news only while it is fresh: while the sink is held up, a level beyond the
    // ones already waiting is dropped, so that the waiting ones stay few however long it lasts.
    if (generation && waitingLevels_.fetch_add(1) >= maximumWaitingLevels) {
        --waitingLevels_;
        return;
    }
    events_->async([weak = weak_from_this(), event, generation] {
        const auto self = weak.lock();
        if (!self)
            return;
        if (!generation) {
            self->deliver(event);
            return;
        }
        {
            // A level measured by a preview that has ended since is not news any more.
            MutexLock delivering(self->deliveryMutex_);
            if (*generation == self->generation_.load())
                self->deliver(event);
        }
        --self->waitingLevels_;
    });
}

void MicrophonePreviewMonitor::deliver(const MicrophonePreviewEvent& event) {
    MicrophonePreviewEventSink sink;
    {
        MutexLock lock(sinkMutex_);
        sink = sink_;
    }
    if (!sink)
        return;
    try {
        sink(event);
    } catch (...) {
        // The sink's trouble is its own; the next event goes out all the same.
    }
}

void MicrophonePreviewMonitor::start(const std::string& deviceID, const std::string& previewID) {
    queue_->sync([&] { startOnQueue(deviceID, previewID); });
}

const AudioCaptureDevice*
MicrophonePreviewMonitor::previewableDevice(const AudioCaptureDeviceInventory& inventory,
                                            const std::string& deviceID) {
    for (const AudioCaptureDevice& candidate : inventory.devices) {
        if (candidate.uniqueID == deviceID)
            return candidate.isConnected && candidate.inputChannelCount > 0 ? &candidate : nullptr;
    }
    return nullptr;
}

std::unique_ptr<AudioCaptureStream>
MicrophonePreviewMonitor::openStreamOnQueue(const std::string& deviceID) {
    previewSequence_.assertOnQueue();
    const std::uint64_t generation = generation_.load();
    AudioCaptureStreamRequest request = AudioCaptureStreamRequest::microphone(deviceID);
    request.bufferDuration = meterBufferDuration;
    // The stream's thread only hands each buffer on; the meter runs on the preview queue.
    return collaborators_.streams->openAudioCaptureStream(
        request, [weak = weak_from_this(), queue = queue_, generation](AudioSampleBuffer&& buffer) {
            queue->async([weak, generation, buffer = std::move(buffer)] {
                if (const auto self = weak.lock())
                    self->meterOnQueue(buffer, generation);
            });
        });
}

void MicrophonePreviewMonitor::startOnQueue(const std::string& deviceID,
                                            const std::string& previewID) {
    previewSequence_.assertOnQueue();
    stopSessionOnQueue();
    if (!collaborators_.isMicrophoneAuthorized())
        throw MicrophonePreviewError(MicrophonePreviewError::Kind::permissionDenied);

    const AudioCaptureDeviceInventory inventory = collaborators_.devices->audioCaptureDevices();
    if (previewableDevice(inventory, deviceID) == nullptr)
        throw MicrophonePreviewError(MicrophonePreviewError::Kind::deviceNotFound);

    stream_ = openStreamOnQueue(deviceID);
    // Set before the stream runs: its first buffers already belong to this preview.
    previewID_ = previewID;
    try {
        stream_->start();
    } catch (...) {
        stopSessionOnQueue();
        throw MicrophonePreviewError(MicrophonePreviewError::Kind::unavailable);
    }
    deviceID_ = deviceID;
    deliveredUntil_ = collaborators_.clock();
    silent_ = false;
    watch_ = queue_->scheduleRepeating(watchInterval, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->watchOnQueue();
    });
}

void MicrophonePreviewMonitor::stopSessionOnQueue() noexcept {
    previewSequence_.assertOnQueue();
    previewID_.reset();
    deviceID_.reset();
    lastReopenAt_.reset();
    watch_.cancel();
    {
        MutexLock delivering(deliveryMutex_);
        generation_.fetch_add(1);
    }
    const std::unique_ptr<AudioCaptureStream> stream = std::move(stream_);
    if (stream)
        stream->stop();
    meter_.reset();
    lastPublishedAt_.reset();
}

void MicrophonePreviewMonitor::meterOnQueue(const AudioSampleBuffer& buffer,
                                            std::uint64_t generation) {
    previewSequence_.assertOnQueue();
    if (generation != generation_.load())
        return;
    const double level = meter_.add(MicrophoneLevelMeter::loudestChannelDecibels(buffer));
    const std::uint64_t now = collaborators_.clock();
    if (!previewID_)
        return;
    deliveredUntil_ = std::max(deliveredUntil_, now) + bufferNanoseconds(buffer);
    silent_ = false;
    if (lastPublishedAt_ && saturatingElapsed(*lastPublishedAt_, now) < publishIntervalNanoseconds)
        return;
    lastPublishedAt_ = now;
    emit(MicrophonePreviewEvent::levelReport(*previewID_, level), generation);
}

void MicrophonePreviewMonitor::watchOnQueue() {
    previewSequence_.assertOnQueue();
    if (!previewID_)
        return;
    const std::uint64_t now = collaborators_.clock();
    if (!silent_ &&
        saturatingElapsed(deliveredUntil_, now) >=
            static_cast<std::uint64_t>(std::chrono::nanoseconds(silenceAfter).count())) {
        // Said once: the meter stays at 0 until the microphone delivers again. The smoothing
        // keeps its state, so that a machine too busy to hand the audio on for a moment shows a
        // dip, not a meter that climbs again from nothing.
        silent_ = true;
        lastPublishedAt_ = now;
        emit(MicrophonePreviewEvent::levelReport(*previewID_, 0), generation_.load());
    }
    if (stream_ && !stream_->isRunning() &&
        (!lastReopenAt_ ||
         saturatingElapsed(*lastReopenAt_, now) >=
             static_cast<std::uint64_t>(std::chrono::nanoseconds(reopenInterval).count())))
        reopenOnQueue();
}

// Opens the running preview's device again after the platform ended its stream. A device that is
// not back yet, or refuses, is tried again later; the preview itself goes on either way.
void MicrophonePreviewMonitor::reopenOnQueue() {
    previewSequence_.assertOnQueue();
    if (!previewID_ || !deviceID_)
        return;
    lastReopenAt_ = collaborators_.clock();
    try {
        if (!collaborators_.isMicrophoneAuthorized() ||
            previewableDevice(collaborators_.devices->audioCaptureDevices(), *deviceID_) == nullptr)
            return;
        if (stream_)
            stream_->stop();
        stream_ = openStreamOnQueue(*deviceID_);
        stream_->start();
    } catch (...) {
        // Not running: the next device change or watch tries again.
    }
}

void MicrophonePreviewMonitor::stopPreview() noexcept {
    try {
        queue_->sync([this] { stopSessionOnQueue(); });
    } catch (...) {
        // Only a call from the preview queue itself can get here.
    }
}

void MicrophonePreviewMonitor::shutdown() noexcept {
    try {
        queue_->sync([this] {
            previewSequence_.assertOnQueue();
            stopSessionOnQueue();
            deviceObservation_.reset();
        });
    } catch (...) {
    }
    MutexLock lock(sinkMutex_);
    sink_ = nullptr;
}

} // namespace wexi
