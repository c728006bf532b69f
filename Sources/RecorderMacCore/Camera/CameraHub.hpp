#pragma once

#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Camera/CameraBackend.hpp"
#include "RecorderMacCore/Camera/CameraDeviceHubbing.hpp"
#include "RecorderMacCore/Camera/PreviewChannel.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

class NV12Transfer;

// What a camera hub is built from.
struct CameraHubCollaborators {
    std::shared_ptr<CameraBackend> backend;
    // Whether the process may open cameras now; empty: it may.
    std::function<bool()> cameraAccessGranted;
    // The clock of the watchdog; empty: the system's.
    MonotonicClock clock;
    // The time of the hub's queues, whose ticks run the watchdog; empty: real time. Tests give
    // one clock for both and run the ticks by advancing it.
    std::shared_ptr<ManualQueueClock> queueClock;
    // How often the watchdog looks; frames are awaited for five seconds of the clock above
    // whatever the interval.
    std::chrono::nanoseconds watchdogInterval = std::chrono::seconds(1);
    std::chrono::milliseconds connectTimeout = PreviewChannel::defaultConnectTimeout;
};

// The one place that opens a camera: at most one preview at a time, in the host's chosen format
// at a fixed rate (30 frames a second when the format allows it), every frame cut to its centred
// 16:9 picture, scaled to 960 x 540 and streamed to the host's preview socket, and handed whole
// to a camera recording that taps the preview. A watchdog reports a camera that stops
// delivering ("stalled", or "failed" with CAMERA_STREAM_FAILED) and tries a safer format once;
// a camera that goes away, a failing stream and any change of the camera list are reported as
// events. None of these stops the preview: only stopPreview() or the next startPreview() does.
//
// Threads: every field lives on the capture queue ("recorder.camera.capture"), which also takes
// the frames, the watchdog's ticks and the device and stream reports. The operations run their
// few state statements there synchronously, and do the backend's blocking work (opening,
// starting and stopping a camera, connecting the socket) on the caller's thread. Events leave
// through an event queue of their own, so that a slow sink never holds up the frames.
class CameraHub final : public CameraDeviceHubbing, public std::enable_shared_from_this<CameraHub> {
public:
    static constexpr std::int64_t previewWidth = 960;
    static constexpr std::int64_t previewHeight = 540;
    // Frames the camera may have waiting for the capture queue; more are dropped, so that a
    // queue that falls behind never piles up pictures.
    static constexpr int maximumFramesInFlight = 3;

    static std::shared_ptr<CameraHub> create(CameraHubCollaborators collaborators);
    ~CameraHub() override;
    CameraHub(const CameraHub&) = delete;
    CameraHub& operator=(const CameraHub&) = delete;

    void setEventSink(CameraHubEventSink sink) override;
    CameraPreviewStarted startPreview(const CameraPreviewRequest& request) override;
    void stopPreview() override;
    std::optional<CameraPreviewRequest> activePreview() override;
    CameraRecordingFormat attachRecordingSink(CameraRecordingSink sink) override;
    void detachRecordingSink() override;
    // This platform has no camera effects panel: nothing to show, and nothing fails.
    void showSystemEffects() override;

    // The frame rate a format is streamed at: 30 when one of its ranges holds 30, else the
    // fastest rate it offers (the first range's among equals); 0, the camera's own, without
    // ranges.
    static double frameRate(const CameraBackendFormat& format);
    // The format the watchdog tries once for a camera that never delivered: among those that
    // reach 29.9 frames a second, the one whose height is nearest 720 (the earlier on a tie).
    static std::optional<std::int64_t> safeFormat(const CameraBackendDevice& device);

private:
    explicit CameraHub(CameraHubCollaborators collaborators);

    struct Installation;

    // Capture queue only.
    void install(Installation installation);
    void configureGeometry(std::int64_t width, std::int64_t height);
    void handleFrame(const VideoFrame& frame, std::uint64_t generation);
    void sendPreview(const VideoFrame& frame);
    void tick();
    void sessionFailed(CameraBackendError::Kind kind, std::uint64_t generation);
    void deviceListChanged(const std::vector<CameraBackendDevice>& devices);
    void emitStatus(const std::string& state,
                    std::optional<RecorderStableErrorCode> error = std::nullopt);
    // Sends the events in order, in one task of the event queue.
    void send(std::vector<CameraHubEvent> events);

    void startWatchdog(std::uint64_t generation);

    const CameraHubCollaborators collaborators_;
    const MonotonicClock clock_;
    const std::shared_ptr<SerialQueue> captureQueue_;
    const SequenceChecker captureSequence_{*captureQueue_};
    const std::unique_ptr<SerialQueue> eventQueue_;
    CameraBackend::ObserverToken devicesObserver_ = 0;

    // Capture queue only from here on.
    std::shared_ptr<CameraCaptureSession> session_ WEXI_GUARDED_BY(captureSequence_);
    std::optional<CameraBackendDevice> device_ WEXI_GUARDED_BY(captureSequence_);
    std::optional<CameraPreviewRequest> request_ WEXI_GUARDED_BY(captureSequence_);
    std::shared_ptr<PreviewChannel> channel_ WEXI_GUARDED_BY(captureSequence_);
    CameraRecordingSink recordingSink_ WEXI_GUARDED_BY(captureSequence_);
    CameraCropResult crop_ WEXI_GUARDED_BY(captureSequence_);
    std::int64_t sourceWidth_ WEXI_GUARDED_BY(captureSequence_) = 0;
    std::int64_t sourceHeight_ WEXI_GUARDED_BY(captureSequence_) = 0;
    std::unique_ptr<NV12Transfer> previewTransfer_ WEXI_GUARDED_BY(captureSequence_);
    std::uint32_t sequence_ WEXI_GUARDED_BY(captureSequence_) = 0;
    std::uint64_t lastFrameAt_ WEXI_GUARDED_BY(captureSequence_) = 0;
    bool receivedFrame_ WEXI_GUARDED_BY(captureSequence_) = false;
    bool stalled_ WEXI_GUARDED_BY(captureSequence_) = false;
    // The stream reported a failure: the next frame tells the host it is live again.
    bool streamFailureReported_ WEXI_GUARDED_BY(captureSequence_) = false;
    bool retriedWithSafeFormat_ WEXI_GUARDED_BY(captureSequence_) = false;
    // A lost camera is reported once a preview, however many ways the loss is noticed.
    bool deviceLossReported_ WEXI_GUARDED_BY(captureSequence_) = false;
    // This platform reports no video effects: always empty.
    const std::vector<std::string> lastEffects_;
    SerialQueue::Cancellation watchdog_ WEXI_GUARDED_BY(captureSequence_);
    CameraHubEventSink eventSink_ WEXI_GUARDED_BY(captureSequence_) = [](const CameraHubEvent&) {};
    // Raised at every install and stop, so that the frames and reports of a preview that has
    // ended find nothing to change.
    std::uint64_t generation_ WEXI_GUARDED_BY(captureSequence_) = 0;
};

} // namespace wexi
