/*
 * Runs a camera preview from request to socket and reports on its health. startPreview checks the
 * request and opens the camera on the caller's thread, installs the state on the capture queue,
 * and only then starts the stream. Frames hop to that queue, where handleFrame passes them to the
 * recording sink and then to sendPreview. Ticks, stream errors and device lists arrive on the same
 * queue and leave as events through send. A generation number ties each frame and stream error to
 * its preview, so late ones are ignored.
 */
#include "RecorderMacCore/Camera/CameraHub.hpp"

#include "Platform/Base/ExceptionDescription.hpp"
#include "Platform/Base/Log.hpp"
#include "Platform/Media/NV12Transfer.hpp"
#include "RecorderMacCore/Camera/CameraDeviceCatalog.hpp"
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "RecorderMacCore/Camera/PreviewFrameHeader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace wexi {

namespace {

constexpr std::uint64_t stallNanoseconds = 5'000'000'000;
constexpr double preferredFrameRate = 30;
// Slightly under 30 so that cameras offering 29.97 frames a second (30000/1001) still qualify.
constexpr double safeFormatMinimumRate = 29.9;
constexpr std::int64_t safeFormatHeight = 720;

const std::string stateLive = "live";
const std::string stateStalled = "stalled";
const std::string stateFailed = "failed";

[[noreturn]] void fail(CameraHubError::Kind kind) {
    throw CameraHubError(kind);
}

// The switch has no default, and the two cases that break share the final return, so a kind not
// listed would also come out as streamFailed.
CameraHubError::Kind hubErrorKind(CameraBackendError::Kind kind) {
    using Backend = CameraBackendError::Kind;
    switch (kind) {
    case Backend::deviceNotFound:
        return CameraHubError::Kind::deviceNotFound;
    case Backend::busy:
        return CameraHubError::Kind::busy;
    case Backend::invalidFormat:
        return CameraHubError::Kind::invalidFormat;
    case Backend::permissionDenied:
        return CameraHubError::Kind::permissionDenied;
    case Backend::streamFailed:
    case Backend::deviceLost:
        break;
    }
    return CameraHubError::Kind::streamFailed;
}

// The whole picture, or its 16:9 cut, in the even pixels the transfer takes.
NV12Transfer::Rect previewCut(const CameraCropResult& crop) {
    if (crop.rect) {
        return {static_cast<int>(crop.rect->x), static_cast<int>(crop.rect->y),
                static_cast<int>(crop.rect->width), static_cast<int>(crop.rect->height)};
    }
    return {0, 0, static_cast<int>(crop.width), static_cast<int>(crop.height)};
}

} // namespace

// A preview as startPreview hands it to the capture queue in one step.
struct CameraHub::Installation {
    std::shared_ptr<CameraCaptureSession> session;
    CameraBackendDevice device;
    CameraPreviewRequest request;
    std::shared_ptr<PreviewChannel> channel;
    // The format's full size before any cut; configureGeometry derives the crop from it.
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The observer is added here and not in the constructor, because a weak pointer to the hub exists
// only once a shared_ptr owns it.
std::shared_ptr<CameraHub> CameraHub::create(CameraHubCollaborators collaborators) {
    if (!collaborators.backend) {
        throw std::invalid_argument("a camera hub needs a camera backend");
    }
    if (collaborators.watchdogInterval <= std::chrono::nanoseconds::zero()) {
        throw std::invalid_argument("the watchdog interval must be positive");
    }
    auto hub = std::shared_ptr<CameraHub>(new CameraHub(std::move(collaborators)));
    // The observer holds the hub weakly: it reports for as long as the hub lives.
    const std::weak_ptr<CameraHub> weak = hub;
    hub->devicesObserver_ = hub->collaborators_.backend->addDevicesChangedObserver([weak] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        // Listed here, on the backend's thread: the capture queue only compares.
        std::vector<CameraBackendDevice> devices;
        // When the list cannot be read, this change is logged and dropped: an empty list passed on
        // instead would look like the loss of the previewed camera.
        try {
            devices = self->collaborators_.backend->devices();
        } catch (...) {
            logLine(LogPrefix::recorder,
                    "camera list unavailable: " + describeException(std::current_exception()));
            return;
        }
        // The task takes the weak pointer again rather than self, so that waiting work does not
        // prolong the hub's life.
        self->captureQueue_->async([weak, devices = std::move(devices)] {
            if (const auto current = weak.lock()) {
                current->deviceListChanged(devices);
            }
        });
    });
    return hub;
}

// Members are initialised in the order of their declaration. collaborators_ comes first, and the
// others read from it because the parameter has already been moved from.
CameraHub::CameraHub(CameraHubCollaborators collaborators)
    : collaborators_(std::move(collaborators)),
      clock_(collaborators_.clock ? collaborators_.clock : systemMonotonicClock()),
      captureQueue_(std::make_shared<SerialQueue>(serialQueueLabel(QueueLabelSuffix::cameraCapture),
                                                  collaborators_.queueClock)),
      eventQueue_(std::make_unique<SerialQueue>(
          serialQueueLabel(std::string(QueueLabelSuffix::cameraCapture) + ".events"),
          collaborators_.queueClock)) {}

// The guarded fields are touched here without a hop to the capture queue: once destruction has
// begun, lock() on a weak pointer yields nothing, so a waiting task cannot reach them.
CameraHub::~CameraHub() {
    collaborators_.backend->removeDevicesChangedObserver(devicesObserver_);
    // Nothing else reaches the hub any more: its queue's work holds it while it runs.
    watchdog_.cancel();
    if (session_) {
        session_->stop();
    }
    if (channel_) {
        channel_->close();
    }
}

// MARK: - Operations

void CameraHub::setEventSink(CameraHubEventSink sink) {
    // An empty sink becomes one that does nothing, so send can call it without a check. Events
    // already queued keep the sink they were sent with.
    captureQueue_->sync([this, &sink] {
        captureSequence_.assertOnQueue();
        eventSink_ = sink ? std::move(sink) : [](const CameraHubEvent&) {};
    });
}

// The order of steps is part of the contract: permission, stop, look-up, open, connect, install,
// start, watchdog. The result is the size of the 16:9 cut in source pixels, not the 960 x 540 of
// the streamed picture.
CameraPreviewStarted CameraHub::startPreview(const CameraPreviewRequest& request) {
    if (collaborators_.cameraAccessGranted && !collaborators_.cameraAccessGranted()) {
        // A preview that runs goes on running.
        fail(CameraHubError::Kind::permissionDenied);
    }
    // The old session is stopped before a new one is opened, as both may use the same camera. A
    // request refused by a later check therefore leaves no preview running.
    stopPreview();

    const std::optional<CameraBackendDevice> device =
        CameraDeviceCatalog(collaborators_.backend).device(request.sourceId);
    // The source id holds only a hash of the unique id, so the unique id itself is compared as
    // well.
    if (!device || device->uniqueID != request.deviceUniqueID) {
        fail(CameraHubError::Kind::deviceNotFound);
    }
    const auto parsed = CameraFormatIdentity::parse(request.formatId);
    // parse has ruled out a negative index, which makes the casts sound. The size check catches an
    // identifier from an older format list: "fmt-3-1920x1080-420v" passes only if there are at
    // least four formats and the one at index 3 is 1920 by 1080.
    if (!parsed || parsed->index >= static_cast<std::int64_t>(device->formats.size()) ||
        device->formats[static_cast<std::size_t>(parsed->index)].width != parsed->width ||
        device->formats[static_cast<std::size_t>(parsed->index)].height != parsed->height) {
        fail(CameraHubError::Kind::invalidFormat);
    }
    const CameraBackendFormat& format = device->formats[static_cast<std::size_t>(parsed->index)];
    const CameraCropResult crop = CameraCrop::sixteenByNine(parsed->width, parsed->height);
    // A picture too small to have an even side left cannot be previewed.
    if (crop.width <= 0 || crop.height <= 0) {
        fail(CameraHubError::Kind::invalidFormat);
    }

    std::shared_ptr<CameraCaptureSession> session;
    try {
        session =
            collaborators_.backend->openSession(device->uniqueID, parsed->index, frameRate(format));
    } catch (const CameraBackendError& error) {
        fail(hubErrorKind(error.kind()));
    }
    if (!session) {
        fail(CameraHubError::Kind::streamFailed);
    }
    // An unstarted session that is dropped here stops with its last holder.
    std::shared_ptr<PreviewChannel> channel =
        PreviewChannel::connect(request.endpointPath, collaborators_.connectTimeout);

    // Installing must come before starting: the callbacks need the new generation, and handleFrame
    // drops frames while request_ is empty.
    const std::uint64_t generation = captureQueue_->sync([&] {
        captureSequence_.assertOnQueue();
        install(Installation{session, *device, request, channel, parsed->width, parsed->height});
        return generation_;
    });

    // The callbacks hold the hub weakly because the hub owns the session, and a strong pointer
    // back could keep both alive for good. They share the queue itself, so a late frame still has
    // somewhere to go.
    const std::weak_ptr<CameraHub> weak = weak_from_this();
    const std::shared_ptr<SerialQueue> queue = captureQueue_;
    // Made anew for each preview, so frames left over from an ended one take no place from the
    // next.
    const auto inFlight = std::make_shared<std::atomic<int>>(0);
    try {
        session->start(
            [weak, queue, generation, inFlight](const VideoFrame& frame) {
                // fetch_add returns the count before the addition. With three frames waiting it
                // returns 3, so the fourth is dropped and its addition undone.
                if (inFlight->fetch_add(1) >= maximumFramesInFlight) {
                    inFlight->fetch_sub(1);
                    return;
                }
                queue->async([weak, frame, generation, inFlight] {
                    // The place is given back before any check, so a frame that finds no hub or an
                    // ended preview still frees it.
                    inFlight->fetch_sub(1);
                    if (const auto self = weak.lock()) {
                        self->handleFrame(frame, generation);
                    }
                });
            },
            [weak, queue, generation](const CameraBackendError& error) {
                // Only the kind is copied, since the error is a reference that may be gone by the
                // time the task runs.
                queue->async([weak, kind = error.kind(), generation] {
                    if (const auto self = weak.lock()) {
                        self->sessionFailed(kind, generation);
                    }
                });
            });
    } catch (...) {
        // A camera that cannot stream leaves no preview behind.
        const std::exception_ptr error = std::current_exception();
        // The exception is held while the preview is torn down and rethrown afterwards, just to
        // sort it by type. Backend errors are mapped, hub errors pass unchanged, and the rest
        // become streamFailed.
        stopPreview();
        try {
            std::rethrow_exception(error);
        } catch (const CameraBackendError& backendError) {
            fail(hubErrorKind(backendError.kind()));
        } catch (const CameraHubError&) {
            throw;
        } catch (...) {
            fail(CameraHubError::Kind::streamFailed);
        }
    }
    startWatchdog(generation);
    return CameraPreviewStarted{crop.width, crop.height};
}

// Takes the session and channel out of the hub in one step on the queue, then closes them on the
// caller's thread. A second call finds both null and closes nothing. The geometry and the report
// flags keep their old values until the next install.
void CameraHub::stopPreview() {
    struct Taken {
        std::shared_ptr<CameraCaptureSession> session;
        std::shared_ptr<PreviewChannel> channel;
    };
    Taken taken = captureQueue_->sync([this] {
        captureSequence_.assertOnQueue();
        watchdog_.cancel();
        watchdog_ = {};
        // Frames and errors already waiting in the queue carry the old number and are ignored from
        // here on.
        ++generation_;
        device_.reset();
        request_.reset();
        recordingSink_ = nullptr;
        previewTransfer_.reset();
        return Taken{std::exchange(session_, nullptr), std::exchange(channel_, nullptr)};
    });
    // Outside the queue: stopping waits for the camera's thread, which may be handing a frame
    // to the queue.
    if (taken.session) {
        taken.session->stop();
    }
    if (taken.channel) {
        taken.channel->close();
    }
}

std::optional<CameraPreviewRequest> CameraHub::activePreview() {
    return captureQueue_->sync([this] {
        captureSequence_.assertOnQueue();
        return request_;
    });
}

// Sets the sink and reads the geometry in one task, so that the two belong together. The format
// returned holds for the whole recording: tick does not switch formats while a sink is attached,
// and install clears the sink.
CameraRecordingFormat CameraHub::attachRecordingSink(CameraRecordingSink sink) {
    return captureQueue_->sync([this, &sink] {
        captureSequence_.assertOnQueue();
        if (!request_) {
            fail(CameraHubError::Kind::notPreviewing);
        }
        recordingSink_ = std::move(sink);
        return CameraRecordingFormat{sourceWidth_, sourceHeight_, crop_.rect, crop_.width,
                                     crop_.height};
    });
}

// Frames reach the sink on this same serial queue, so once the synchronous call returns no frame
// is being handed over, and none follows until another sink is attached.
void CameraHub::detachRecordingSink() {
    captureQueue_->sync([this] {
        captureSequence_.assertOnQueue();
        recordingSink_ = nullptr;
    });
}

void CameraHub::showSystemEffects() {}

// MARK: - Capture queue

void CameraHub::install(Installation installation) {
    captureSequence_.assertOnQueue();
    ++generation_;
    session_ = std::move(installation.session);
    device_ = std::move(installation.device);
    request_ = std::move(installation.request);
    channel_ = std::move(installation.channel);
    recordingSink_ = nullptr;
    configureGeometry(installation.width, installation.height);
    sequence_ = 0;
    // The wait for the first frame is counted from here, before the camera starts: a start that
    // takes two seconds leaves three before the limit.
    lastFrameAt_ = clock_();
    receivedFrame_ = false;
    stalled_ = false;
    streamFailureReported_ = false;
    retriedWithSafeFormat_ = false;
    deviceLossReported_ = false;
}

// Size, crop and transfer change together, because handleFrame checks frames against the size and
// sendPreview then applies the crop without looking again.
void CameraHub::configureGeometry(std::int64_t width, std::int64_t height) {
    captureSequence_.assertOnQueue();
    sourceWidth_ = width;
    sourceHeight_ = height;
    crop_ = CameraCrop::sixteenByNine(width, height);
    previewTransfer_ = std::make_unique<NV12Transfer>();
}

void CameraHub::handleFrame(const VideoFrame& frame, std::uint64_t generation) {
    captureSequence_.assertOnQueue();
    if (generation != generation_ || !request_) {
        return;
    }
    // Set before the picture is examined, so a frame dropped below for its size or pixel format
    // still counts as a sign of life to the watchdog.
    lastFrameAt_ = clock_();
    // "live" is sent for the first frame and for the first one after a stall or failure, not for
    // every frame.
    if (!receivedFrame_ || stalled_ || streamFailureReported_) {
        receivedFrame_ = true;
        stalled_ = false;
        streamFailureReported_ = false;
        emitStatus(stateLive);
    }
    // The cut was made for the format's size: a frame of another size (a camera that changed
    // format under the preview) is dropped rather than read outside its picture.
    if (!frame.pixels || frame.pixels->format() != PixelFormat::nv12 ||
        frame.pixels->width() != sourceWidth_ || frame.pixels->height() != sourceHeight_) {
        return;
    }
    // The recording comes first and gets the uncut frame, whether or not the preview's reader is
    // still there.
    if (recordingSink_) {
        recordingSink_(frame);
    }
    sendPreview(frame);
}

void CameraHub::sendPreview(const VideoFrame& frame) {
    captureSequence_.assertOnQueue();
    // A reader that has gone costs no more conversions.
    if (!channel_ || channel_->isClosed() || !previewTransfer_) {
        return;
    }
    constexpr std::int64_t stride = previewWidth;
    // The luma plane takes 960 x 540 = 518400 bytes. The interleaved chroma follows directly, with
    // the same stride and half the rows: 960 x 270 = 259200 bytes.
    constexpr std::size_t lumaBytes = static_cast<std::size_t>(stride * previewHeight);
    constexpr std::size_t messageBytes =
        PreviewFrameHeader::size +
        static_cast<std::size_t>(PreviewFrameHeader::payloadLength(previewHeight, stride, stride));
    // Reusing a message spares an allocation for each frame. Its old contents do not matter, as
    // the picture and then the header are written over them.
    PreviewChannel::Message message = channel_->recycledMessage();
    message.resize(messageBytes);
    std::uint8_t* luma = message.data() + PreviewFrameHeader::size;
    const bool converted = previewTransfer_->transfer(
        *frame.pixels, previewCut(crop_),
        NV12Transfer::Destination{luma, static_cast<int>(stride), luma + lumaBytes,
                                  static_cast<int>(stride), static_cast<int>(previewWidth),
                                  static_cast<int>(previewHeight)});
    if (!converted) {
        return;
    }
    // Raised only after a successful conversion, so a failed one leaves no gap. The first message
    // of a preview has number 1, and the 32-bit counter wraps to 0 after its largest value.
    ++sequence_;
    const auto header = PreviewFrameHeader::encode(
        previewWidth, previewHeight, stride, stride,
        PreviewFrameHeader::timestampMicros(frame.presentationTime), sequence_);
    std::memcpy(message.data(), header.data(), header.size());
    channel_->offer(std::move(message));
}

void CameraHub::startWatchdog(std::uint64_t generation) {
    const std::weak_ptr<CameraHub> weak = weak_from_this();
    captureQueue_->sync([this, weak, generation] {
        captureSequence_.assertOnQueue();
        // A preview replaced meanwhile has its own watchdog, or none.
        if (generation != generation_) {
            return;
        }
        watchdog_.cancel();
        // The repeating task holds the hub weakly, as otherwise the timer would keep the hub alive
        // and the destructor that cancels it would not run.
        watchdog_ = captureQueue_->scheduleRepeating(collaborators_.watchdogInterval, [weak] {
            if (const auto self = weak.lock()) {
                self->tick();
            }
        });
    });
}

// Acts only when more than five seconds have passed since the last frame. With a last frame at 10
// s and ticks each second, the tick at exactly 15 s does nothing and the one at 16 s acts.
void CameraHub::tick() {
    captureSequence_.assertOnQueue();
    if (!device_ || !request_) {
        return;
    }
    // The video effects never change on this platform, so there is nothing to poll for them.
    if (saturatingElapsed(lastFrameAt_, clock_()) <= stallNanoseconds) {
        return;
    }
    // One stall is reported once; handleFrame clears the flag when frames return.
    if (stalled_) {
        return;
    }
    // Another format is tried only if no frame ever came, no recording relies on the present
    // geometry, and it has not been tried before. Without a suitable format the failure is
    // reported at once.
    if (!receivedFrame_ && !recordingSink_ && !retriedWithSafeFormat_) {
        if (const auto safe = safeFormat(*device_)) {
            retriedWithSafeFormat_ = true;
            const CameraBackendFormat& format = device_->formats[static_cast<std::size_t>(*safe)];
            try {
                // session_ is set here because install fills it together with device_ and
                // request_, stopPreview clears all three in one task, and startPreview refuses a
                // null session.
                session_->applyFormat(*safe, frameRate(format));
            } catch (...) {
                // Reported as a stall at the next tick: the retry is not made twice.
                return;
            }
            // Frames delivered during the switch wait for this queue, so they meet the new
            // geometry; those still in another size fail the check in handleFrame. Resetting the
            // clock gives the new format five seconds of its own.
            configureGeometry(format.width, format.height);
            lastFrameAt_ = clock_();
            return;
        }
    }
    stalled_ = true;
    // With a recording attached the state is "stalled" and carries no error code; otherwise it is
    // "failed" with one.
    if (recordingSink_) {
        emitStatus(stateStalled);
    } else {
        emitStatus(stateFailed, RecorderStableErrorCode::cameraStreamFailed);
    }
}

// Reports the failure but leaves the session and the preview in place, so a later frame can bring
// the state back to "live".
void CameraHub::sessionFailed(CameraBackendError::Kind kind, std::uint64_t generation) {
    captureSequence_.assertOnQueue();
    if (generation != generation_ || !session_ || !request_) {
        return;
    }
    // For a recording, a stream failure of any kind counts as the loss of its camera. This event
    // is queued before the status below, and the sink gets them in that order.
    if (recordingSink_ && !deviceLossReported_) {
        deviceLossReported_ = true;
        send({CameraHubEvent::deviceLost(request_->previewId)});
    }
    streamFailureReported_ = true;
    emitStatus(stateFailed, kind == CameraBackendError::Kind::busy
                                ? RecorderStableErrorCode::cameraDeviceBusy
                                : RecorderStableErrorCode::cameraStreamFailed);
}

// Compares the listed unique ids with the previewed camera's; an empty list counts as a loss.
// Unlike sessionFailed, it reports the loss without a recording too, and the shared flag keeps the
// two from both reporting it.
void CameraHub::deviceListChanged(const std::vector<CameraBackendDevice>& devices) {
    captureSequence_.assertOnQueue();
    std::vector<CameraHubEvent> events;
    if (device_ && request_ && !deviceLossReported_ &&
        std::none_of(devices.begin(), devices.end(),
                     [&uniqueID = device_->uniqueID](const CameraBackendDevice& listed) {
                         return listed.uniqueID == uniqueID;
                     })) {
        deviceLossReported_ = true;
        events.push_back(CameraHubEvent::deviceLost(request_->previewId));
    }
    // Sent for every list received, with or without a preview, and after a loss so that the sink
    // learns of that first.
    events.push_back(CameraHubEvent::devicesChanged());
    send(std::move(events));
}

void CameraHub::emitStatus(const std::string& state, std::optional<RecorderStableErrorCode> error) {
    captureSequence_.assertOnQueue();
    // A status names its preview, so without a request there is nothing to report on.
    if (!request_) {
        return;
    }
    send({CameraHubEvent::status(request_->previewId, state, lastEffects_, error)});
}

void CameraHub::send(std::vector<CameraHubEvent> events) {
    captureSequence_.assertOnQueue();
    // The sink is copied into the task, because eventSink_ may be read only on the capture queue
    // and this runs on the event queue.
    eventQueue_->async([sink = eventSink_, events = std::move(events)] {
        for (const CameraHubEvent& event : events) {
            // The try sits inside the loop, so an exception over one event does not cost the sink
            // the rest of the batch.
            try {
                sink(event);
            } catch (...) {
                // A sink that fails keeps no event from the hub's later reports.
            }
        }
    });
}

// MARK: - Formats

double CameraHub::frameRate(const CameraBackendFormat& format) {
    std::optional<double> fastest;
    for (const CameraFrameRateRange& range : format.frameRateRanges) {
        if (range.minFrameRate <= preferredFrameRate && preferredFrameRate <= range.maxFrameRate) {
            return preferredFrameRate;
        }
        // An infinite, NaN or non-positive maximum is passed over, so it cannot become the rate
        // asked of the camera.
        if (std::isfinite(range.maxFrameRate) && range.maxFrameRate > 0 &&
            (!fastest || range.maxFrameRate > *fastest)) {
            fastest = range.maxFrameRate;
        }
    }
    return fastest.value_or(0);
}

// Returns an index into device.formats, or nothing when no format is fast enough. With 480 lines
// at 30, 720 at 15 and 1080 at 30, the second is skipped, the distances are 240 and 360, and index
// 0 is chosen.
std::optional<std::int64_t> CameraHub::safeFormat(const CameraBackendDevice& device) {
    std::optional<std::int64_t> chosen;
    std::int64_t chosenDistance = 0;
    for (std::size_t index = 0; index < device.formats.size(); ++index) {
        const CameraBackendFormat& format = device.formats[index];
        const bool fastEnough =
            std::any_of(format.frameRateRanges.begin(), format.frameRateRanges.end(),
                        [](const CameraFrameRateRange& range) {
                            return range.maxFrameRate >= safeFormatMinimumRate;
                        });
        if (!fastEnough) {
            continue;
        }
        const std::int64_t distance = std::llabs(format.height - safeFormatHeight);
        // The strict comparison keeps the earlier format on a tie: heights of 600 and 840 are both
        // 120 away, and the first one stays.
        if (!chosen || distance < chosenDistance) {
            chosen = static_cast<std::int64_t>(index);
            chosenDistance = distance;
        }
    }
    return chosen;
}

} // namespace wexi
