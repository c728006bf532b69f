#pragma once

#include "Platform/Base/PixelBufferPool.hpp"
#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Base/WallClock.hpp"
#include "RecorderMacCore/Camera/CameraDeviceHubbing.hpp"
#include "RecorderMacCore/Capture/Contract/CapturingManifestUpdater.hpp"
#include "RecorderMacCore/Capture/Contract/MicrophoneCapturing.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingCaptureEventDispatcher.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingCapturing.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingDiskSpace.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingFinisher.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingMicrophone.hpp"
#include "RecorderMacCore/Microphone/CaptureDeviceNotifying.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wexi {

class NV12Transfer;
class SessionArtifactStore;

// What a camera recorder is built from.
struct CameraCaptureControllerCollaborators {
    std::shared_ptr<SessionArtifactStore> artifactStore;
    std::shared_ptr<CameraDeviceHubbing> hub;
    MicrophoneCaptureFactory makeMicrophoneCapture;
    // None: microphones that come and go are not followed.
    std::shared_ptr<CaptureDeviceNotifying> deviceNotifications;
    // Empty: the system's.
    WallClock wallClock;
    // Empty: the volume's own answer.
    FreeBytesQuery freeBytes;
    // The MP4 writer's tuning; the frames' clock is the system's monotonic one.
    MP4WriterOptions writerOptions;
    // Camera frames that may wait for the record queue; more are dropped and counted, so that a
    // writer that falls behind never makes frames pile up.
    std::size_t frameQueueCapacity = 4;
    // How long start waits for the first frame to be in the file and in the manifest, so that
    // the session is recoverable once its start is answered; zero: start does not wait.
    std::chrono::milliseconds firstFrameWait{3'000};
};

// Records the camera that the hub previews into the session folder's "raw-video.mp4": it opens
// no camera of its own but taps the hub's preview for the length of the recording, cuts every
// frame to the centred 16:9 picture the preview reported and writes it, with the microphone
// asked for at start in the MP4's own audio track. A microphone switched on later goes to a side
// file of its own, "microphone-<UUID>.caf". It reports one event only, a disk that filled while
// it wrote (diskFull), and has no markup.
//
// While it records, the manifest stays "capturing" but learns the video's start time with the
// first frame written and a side file's with its first buffer, so that a recording whose process
// ends before the finish is still finalised from what reached the disk.
//
// Threads: the recording's state lives on the record queue ("recorder.camera.record"), which
// also takes the camera frames (handed over by the hub's sink) and the microphone's buffers.
// Every operation runs its state work there synchronously and waits; none may be called from
// that queue. One controller serves one recording.
class CameraCaptureController final : public RecordingCapturing,
                                      public std::enable_shared_from_this<CameraCaptureController> {
public:
    static std::shared_ptr<CameraCaptureController>
    create(CameraCaptureControllerCollaborators collaborators);
    ~CameraCaptureController() override;
    CameraCaptureController(const CameraCaptureController&) = delete;
    CameraCaptureController& operator=(const CameraCaptureController&) = delete;

    void setEventSink(RecordingCaptureEventSink sink) noexcept override;
    RecordingStart start(const RecordingConfig& config, const std::string& sessionId) override;
    void pause() override;
    void resume() override;
    void sourceEnded() noexcept override;
    std::string finishCapture() override;
    void abort() noexcept override;
    void setMicrophoneEnabled(bool enabled) override;
    void selectMicrophone(const std::string& deviceId) override;

    // Camera frames that did not reach the writer because the record queue, the pool of cut
    // pictures or the writer's queue was full.
    std::uint64_t droppedFrameCount() const { return droppedFrames_->load(); }

private:
    explicit CameraCaptureController(CameraCaptureControllerCollaborators collaborators);

    template <class Work>
    auto onQueue(Work work) -> decltype(work());

    struct Installation;

    RecordingStart startRecording(const RecordingConfig& config, const std::string& sessionId);
    CameraRecordingSink recordingSink();

    // Record queue only.
    void install(Installation installation);
    void handleFrame(const VideoFrame& frame);
    std::optional<VideoFrame> cropped(const VideoFrame& frame);
    void releaseTransfer();
    // Hands everything the writers hold to the file system; the future is ready once the video
    // is there.
    std::future<void> handOffOnQueue();
    // Waits for a hand-off, logging one that never came (`moment`: when it was asked for).
    static void awaitHandOff(std::future<void> handedOff, std::string_view moment);

    void markRecoverableFailure(const std::string& sessionId) noexcept;
    // Hands a writer's failure to the record queue when it is a full disk; callable from any
    // thread.
    std::function<void(const std::exception_ptr&)> writeFailureReporter();
    // Record queue only.
    void reportDiskFull();

    const CameraCaptureControllerCollaborators collaborators_;
    const WallClock wallClock_;
    const RecordingFinisher finisher_;
    const std::shared_ptr<SerialQueue> queue_;
    const SequenceChecker recordSequence_{*queue_};
    // Its state lives on the record queue, like the recording's.
    const std::shared_ptr<RecordingMicrophone> microphone_;
    // Shared with the hub's sink, which counts frames on its own queue.
    const std::shared_ptr<std::atomic<std::size_t>> framesWaiting_;
    const std::shared_ptr<std::atomic<std::uint64_t>> droppedFrames_;
    RecordingCaptureEventDispatcher eventDispatcher_;
    bool started_ = false;

    // Record queue only from here on.
    std::shared_ptr<MP4Writer> writer_ WEXI_GUARDED_BY(recordSequence_);
    std::optional<std::filesystem::path> rawVideoURL_ WEXI_GUARDED_BY(recordSequence_);
    std::optional<std::string> sessionId_ WEXI_GUARDED_BY(recordSequence_);
    std::optional<MediaTime> videoStartTime_ WEXI_GUARDED_BY(recordSequence_);
    std::shared_ptr<CapturingManifestUpdater> manifestUpdater_ WEXI_GUARDED_BY(recordSequence_);
    bool didStartSession_ WEXI_GUARDED_BY(recordSequence_) = false;
    bool paused_ WEXI_GUARDED_BY(recordSequence_) = false;
    bool accepting_ WEXI_GUARDED_BY(recordSequence_) = false;
    RecordingCaptureEventSink eventSink_ WEXI_GUARDED_BY(recordSequence_);
    bool diskFullReported_ WEXI_GUARDED_BY(recordSequence_) = false;
    std::optional<CameraRecordingFormat> format_ WEXI_GUARDED_BY(recordSequence_);
    std::unique_ptr<NV12Transfer> cropTransfer_ WEXI_GUARDED_BY(recordSequence_);
    std::unique_ptr<PixelBufferPool> outputPool_ WEXI_GUARDED_BY(recordSequence_);
};

} // namespace wexi
