/*
 * Keeps one recording's capture, side file and settings on the owner's queue and does the slower
 * work, such as starting a capture, outside it. install fills that state and takeRecording empties
 * it; in between, setEnabled and selectDevice copy what they need in a short synchronous hop and
 * act on the copy. The state can change between two hops, so the blocks that come back later
 * compare it with what they noted before they write or report. An engaged sessionDirectory_ is the
 * sign that a recording is installed.
 */
#include "RecorderMacCore/Capture/Contract/RecordingMicrophone.hpp"

#include "Platform/Base/UUID.hpp"
#include "RecorderMacCore/Microphone/LiveMicrophoneSink.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace wexi {

std::shared_ptr<RecordingMicrophone>
RecordingMicrophone::create(std::shared_ptr<SerialQueue> queue,
                            MicrophoneCaptureFactory makeCapture,
                            std::shared_ptr<CaptureDeviceNotifying> deviceNotifications,
                            const std::string& deviceQueueLabel) {
    // This must come before construction, because sequence_ is initialised by dereferencing
    // queue_. A null deviceNotifications is accepted: startMonitoringDevices then sets up no
    // watch.
    if (!queue || !makeCapture) {
        throw std::invalid_argument("a recording's microphone needs a queue and microphones");
    }
    // The constructor is private, which rules out std::make_shared. The object has to be owned by
    // a shared_ptr for weak_from_this to work in the device watch.
    return std::shared_ptr<RecordingMicrophone>(
        new RecordingMicrophone(std::move(queue), std::move(makeCapture),
                                std::move(deviceNotifications), deviceQueueLabel));
}

RecordingMicrophone::RecordingMicrophone(
    std::shared_ptr<SerialQueue> queue, MicrophoneCaptureFactory makeCapture,
    std::shared_ptr<CaptureDeviceNotifying> deviceNotifications,
    const std::string& deviceQueueLabel)
    : queue_(std::move(queue)), makeCapture_(std::move(makeCapture)),
      deviceNotifications_(std::move(deviceNotifications)),
      deviceQueue_(std::make_unique<SerialQueue>(deviceQueueLabel)) {}

RecordingMicrophone::~RecordingMicrophone() {
    // A recording dropped without its end must not leave its watch behind.
    deviceObservation_.reset();
}

// Reads only const members, so it needs no hop and setEnabled can call it off the owner's queue.
std::shared_ptr<MicrophoneCapturing>
RecordingMicrophone::makeCapture(std::shared_ptr<MicrophoneSampleSink> sink,
                                 const std::optional<std::string>& deviceId) const {
    return makeCapture_(std::move(sink), queue_, deviceId);
}

// MARK: - Owner's queue

void RecordingMicrophone::install(Installation installation) {
    sequence_.assertOnQueue();
    capture_ = std::move(installation.capture);
    sideFile_ = std::move(installation.sideFile);
    // Assigning a path engages the optional even if the path is empty, so after install a
    // switch-on finds a recording.
    sessionDirectory_ = std::move(installation.sessionDirectory);
    deviceId_ = std::move(installation.deviceId);
    manifestUpdater_ = std::move(installation.manifestUpdater);
    sideFileFailed_ = std::move(installation.sideFileFailed);
    tapSideFile_ = std::move(installation.tapSideFile);
}

RecordingMicrophone::Taken RecordingMicrophone::takeRecording() {
    sequence_.assertOnQueue();
    stopMonitoringDevices();
    // A setEnabled that is still preparing a capture sees the directory gone when it tries to
    // install, and gives up its side file.
    sessionDirectory_.reset();
    deviceId_.reset();
    manifestUpdater_.reset();
    sideFileFailed_ = nullptr;
    tapSideFile_ = nullptr;
    // std::exchange leaves both members null, so a second call returns an empty Taken. Nothing is
    // stopped or finished here; the caller receives both still as they were.
    return Taken{std::exchange(capture_, nullptr), std::exchange(sideFile_, nullptr)};
}

// Returns a reference to guarded state, so copy the pointer before leaving the owner's queue.
const std::shared_ptr<MicrophoneCapturing>& RecordingMicrophone::capture() const {
    sequence_.assertOnQueue();
    return capture_;
}

const std::shared_ptr<AudioSidecarWriter>& RecordingMicrophone::sideFile() const {
    sequence_.assertOnQueue();
    return sideFile_;
}

// Without a capture the pause is not remembered here; setEnabled asks for it again when it
// installs one.
void RecordingMicrophone::setSessionPaused(bool paused) {
    sequence_.assertOnQueue();
    if (capture_) {
        capture_->setSessionPaused(paused);
    }
}

void RecordingMicrophone::compressPresentationTimeline(MediaTime elapsed,
                                                       MediaTime accumulatedOffset) {
    sequence_.assertOnQueue();
    if (sideFile_) {
        sideFile_->compressPresentationTimeline(elapsed, accumulatedOffset);
    }
}

// MARK: - Switching on and off

bool RecordingMicrophone::setEnabled(bool enabled, const std::function<Recording()>& recording) {
    const std::shared_ptr<MicrophoneCapturing> current = queue_->sync([this] {
        sequence_.assertOnQueue();
        return capture_;
    });
    if (current) {
        // The copied pointer keeps the capture alive even if takeRecording runs between the hop
        // and this call.
        current->setEnabled(enabled);
        return true;
    }
    // Switching off with no capture counts as done, with or without a recording, and leaves no
    // trace for a later switch-on.
    if (!enabled) {
        return true;
    }
    struct Snapshot {
        std::optional<std::filesystem::path> directory;
        std::optional<std::string> deviceId;
        std::shared_ptr<CapturingManifestUpdater> manifestUpdater;
        MediaTime pausedTotal = MediaTime::zero();
        std::shared_ptr<MP4Writer> audioTrackWriter;
        AudioSidecarWriter::FailureHandler sideFileFailed;
        SideFileTap tapSideFile;
    };
    // One hop reads all the values, so they belong to the same recording at the same moment.
    const Snapshot snapshot = queue_->sync([this, &recording] {
        sequence_.assertOnQueue();
        const Recording now = recording();
        return Snapshot{sessionDirectory_,
                        deviceId_,
                        manifestUpdater_,
                        now.writer ? now.writer->presentationTimeOffset() : MediaTime::zero(),
                        now.audioTrackTakesMicrophone ? now.writer : nullptr,
                        sideFileFailed_,
                        tapSideFile_};
    });
    if (!snapshot.directory) {
        return false;
    }
    std::shared_ptr<AudioSidecarWriter> sideFile;
    std::shared_ptr<MicrophoneSampleSink> sink;
    // On this branch sideFile stays null, which is how the clean-up steps further down know there
    // is no file to discard.
    if (snapshot.audioTrackWriter && snapshot.audioTrackWriter->hasAudioInput()) {
        sink = std::make_shared<LiveMicrophoneSink>(snapshot.audioTrackWriter);
    } else {
        AudioSidecarWriter::FirstSampleHandler started;
        if (snapshot.manifestUpdater) {
            started = [updater = snapshot.manifestUpdater](const CapturedAudioTrack& track) {
                updater->audioStarted(track);
            };
        }
        sideFile = std::make_shared<AudioSidecarWriter>(
            *snapshot.directory / ("microphone-" + UUID::random().uuidString() + ".caf"),
            AudioSource::microphone, ChannelPolicy::firstChannelMono, std::move(started),
            snapshot.sideFileFailed);
        // The file starts where the recording's timeline stands, not at the pauses before it.
        sideFile->compressPresentationTimeline(MediaTime::zero(), snapshot.pausedTotal);
        // The capture has not been started yet, so the tap is joined before a buffer can arrive,
        // and after the timeline has been shifted.
        if (snapshot.tapSideFile) {
            snapshot.tapSideFile(*sideFile);
        }
        sink = sideFile;
    }
    const std::shared_ptr<MicrophoneCapturing> capture = makeCapture(sink, snapshot.deviceId);
    // A recording that ended, or gained a capture, while this one was prepared keeps its own.
    const bool installed = queue_->sync([this, &snapshot, &capture, &sideFile, &recording] {
        sequence_.assertOnQueue();
        // The directory serves as the recording's identity. If the snapshot holds "a", a recording
        // taken meanwhile leaves an empty optional and a newer one may hold "b"; both differ from
        // "a", so nothing is installed.
        if (sessionDirectory_ != snapshot.directory || capture_) {
            return false;
        }
        // Installed before it is started, so that a pause or takeRecording arriving during the
        // start already reaches this capture.
        capture_ = capture;
        sideFile_ = sideFile;
        // A microphone switched on during a pause stays silent until the resume.
        capture->setSessionPaused(recording().paused);
        return true;
    });
    if (!installed) {
        if (sideFile) {
            sideFile->discard();
        }
        return true;
    }
    try {
        capture->start();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        queue_->sync([this, &capture] {
            sequence_.assertOnQueue();
            // While start ran, takeRecording may have emptied these members or a newer capture may
            // have replaced them, so they are cleared only if they still belong to this call.
            if (capture_ == capture) {
                capture_.reset();
                sideFile_.reset();
            }
        });
        if (sideFile) {
            sideFile->discard();
        }
        std::rethrow_exception(error);
    }
    return true;
}

bool RecordingMicrophone::selectDevice(const std::string& deviceId) {
    const std::shared_ptr<MicrophoneCapturing> capture = queue_->sync([this, &deviceId] {
        sequence_.assertOnQueue();
        // Stored before the move, so the choice stays even if the capture throws. It lasts only
        // for this recording: takeRecording clears it and install overwrites it.
        deviceId_ = deviceId;
        return capture_;
    });
    if (!capture) {
        return false;
    }
    capture->selectDevice(deviceId);
    return true;
}

// MARK: - Device watch

void RecordingMicrophone::startMonitoringDevices(std::function<void()> reportChange) {
    queue_->sync([this, &reportChange] {
        sequence_.assertOnQueue();
        // Drops an earlier watch first, so a second call replaces the callback instead of adding
        // another, and also ends the watch when there are no notifications.
        stopMonitoringDevices();
        if (!deviceNotifications_) {
            return;
        }
        // The observation is owned by this object, so a strong pointer in its callback could form
        // a cycle and keep the destructor from running.
        const std::weak_ptr<RecordingMicrophone> weak = weak_from_this();
        deviceObservation_ = deviceNotifications_->observeCaptureDeviceChanges(
            [weak, queue = queue_, reportChange = std::move(reportChange)] {
                // Copies reportChange instead of moving it, because one observation can deliver
                // many changes.
                queue->async([weak, reportChange] {
                    if (const auto self = weak.lock()) {
                        self->handleDeviceChange(reportChange);
                    }
                });
            });
    });
}

void RecordingMicrophone::stopMonitoringDevices() {
    sequence_.assertOnQueue();
    deviceObservation_.reset();
}

void RecordingMicrophone::handleDeviceChange(const std::function<void()>& reportChange) {
    sequence_.assertOnQueue();
    // A change queued before the watch stopped belongs to a recording that has ended.
    if (!deviceObservation_ || (!capture_ && !reportChange)) {
        return;
    }
    // The fallback waits for the microphone to restart, which must not hold up the owner's queue.
    deviceQueue_->async([weak = weak_from_this(), queue = queue_, noted = capture_, reportChange] {
        // noted is the capture at the time of the change, held strongly so that it outlives
        // takeRecording while the fallback runs.
        if (noted) {
            noted->continueWithAvailableDevice();
        }
        if (!reportChange) {
            return;
        }
        queue->async([weak, noted, reportChange] {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            self->sequence_.assertOnQueue();
            // Two null pointers also match, so a change without a microphone is still reported. If
            // one was switched on meanwhile, they differ and the report is dropped.
            if (self->deviceObservation_ && self->capture_ == noted) {
                reportChange();
            }
        });
    });
}

} // namespace wexi
