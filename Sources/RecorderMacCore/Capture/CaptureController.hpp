#pragma once

#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Base/WallClock.hpp"
#include "RecorderMacCore/Capture/CaptureMediaIntake.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureEventGate.hpp"
#include "RecorderMacCore/Capture/Contract/CapturingManifestUpdater.hpp"
#include "RecorderMacCore/Capture/Contract/MicrophoneCapturing.hpp"
#include "RecorderMacCore/Capture/Contract/PausedSampleCutoff.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingCaptureEventDispatcher.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingCapturing.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingDiskSpace.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingFinisher.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingMicrophone.hpp"
#include "RecorderMacCore/Capture/CursorClickEventMonitoring.hpp"
#include "RecorderMacCore/Capture/CursorClickMonitor.hpp"
#include "RecorderMacCore/Capture/CursorClickWatch.hpp"
#include "RecorderMacCore/Capture/ScreenCapturing.hpp"
#include "RecorderMacCore/Capture/ScreenRecordingPlan.hpp"
#include "RecorderMacCore/Finalization/AudioPremix.hpp"
#include "RecorderMacCore/Markup/CaptureFrameProcessing.hpp"
#include "RecorderMacCore/Markup/CaptureMarkupApplyExecutor.hpp"
#include "RecorderMacCore/Microphone/CaptureDeviceNotifying.hpp"
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

class SessionArtifactStore;
class SessionManifest;

// What a screen capture controller is built from.
struct CaptureControllerCollaborators {
    std::shared_ptr<SessionArtifactStore> artifactStore;
    std::shared_ptr<ScreenCapturing> screenCapture;
    MicrophoneCaptureFactory makeMicrophoneCapture;
    // None: no device changes are watched.
    std::shared_ptr<CaptureDeviceNotifying> deviceNotifications;
    // The system-wide source of mouse-button presses, one for each recording with click
    // effects; empty: clicks are never reported.
    std::function<std::shared_ptr<CursorClickEventMonitoring>()> makeCursorClickEventMonitor;
    // Runs work on the process's main thread and waits for it; empty: on the calling thread.
    std::function<void(const std::function<void()>&)> runOnMainThread;
    // None: the live-markup processor with the CPU compositor.
    std::shared_ptr<CaptureFrameProcessing> frameProcessor;
    // The capture clock, which frame and audio times are on; empty: the system's.
    MonotonicClock clock;
    // Empty: the system's.
    WallClock wallClock;
    // Empty: the volume's own answer.
    FreeBytesQuery freeBytes;
    // The host application, whose windows are left out of the picture; none: the parent process.
    std::optional<std::int32_t> excludedOwnerProcessId;
    // The MP4 writer's tuning; its clock is replaced by the capture clock.
    MP4WriterOptions writerOptions;
    // How long start waits for the first frame to be in the file and in the manifest, so that
    // the session is recoverable once its start is answered; zero: start does not wait.
    std::chrono::milliseconds firstFrameWait{3'000};
    // Whether a recording with two side files mixes them as it goes, so that its finalisation
    // copies that mix instead of making it after the stop.
    bool premixAudio = true;
};

// Records one whole display, or one rectangle of one display, into the session folder's
// "raw-video.mp4", with system audio in "system.caf" and the microphone either in a side file of
// its own or in the MP4's own audio track; the host application's windows are left out of the
// picture except its matched overlay windows. One controller serves one recording.
//
// Threads: every piece of recording state lives on the capture queue ("recorder.capture"),
// which also receives the stream's frames and audio, the microphone's buffers, markup batches
// and finished compositions. Each operation posts its state work there and waits for it from
// the caller's thread; platform calls (the stream, the store, the microphone, the click monitor)
// run between those hops, on the caller's thread. No operation may be called from the capture
// queue.
class CaptureController final : public RecordingCapturing,
                                public std::enable_shared_from_this<CaptureController> {
public:
    static std::shared_ptr<CaptureController> create(CaptureControllerCollaborators collaborators);
    ~CaptureController() override;
    CaptureController(const CaptureController&) = delete;
    CaptureController& operator=(const CaptureController&) = delete;

    void setEventSink(RecordingCaptureEventSink sink) noexcept override;
    RecordingStart start(const RecordingConfig& config, const std::string& sessionId) override;
    void activate() noexcept override;
    void pause() override;
    void resume() override;
    void updateCaptureOverlays(
        const std::optional<CaptureOverlayConfig>& cameraBubble) noexcept override;
    std::string finishCapture() override;
    void abort() noexcept override;
    std::int64_t applyMarkup(const MarkupBatch& batch) override;
    std::uint64_t captureMarkupBarrier() override;
    void setMicrophoneEnabled(bool enabled) override;
    void selectMicrophone(const std::string& deviceId) override;

private:
    enum class CaptureSourceState { available, ended };

    // What finish and abort take out of the controller.
    struct CaptureState {
        // The video, the system audio, the pre-mix and the manifest's updater.
        CaptureMediaIntake::Taken media;
        std::shared_ptr<AudioSidecarWriter> microphoneAudioWriter;
        std::optional<std::filesystem::path> rawVideoURL;
        std::optional<std::string> sessionId;
        // Exports the recording's markup counters; empty when no recording was active.
        std::function<void()> metricsExport;
        // How the stream failed to stop, if it did.
        std::exception_ptr stopError;
    };

    // What the teardown step leaves for finish and abort to stop.
    struct Teardown {
        std::shared_ptr<ScreenCaptureStream> stream;
        std::shared_ptr<MicrophoneCapturing> microphoneCapture;
        std::shared_ptr<CursorClickMonitor> cursorClickMonitor;
        bool sourceEnded = false;
        // When the recording ended, on the capture clock.
        MediaTime endedAt;
    };

    // A started recording as start hands it to the capture queue.
    struct InstalledState {
        std::shared_ptr<ScreenCaptureStream> stream;
        std::shared_ptr<MP4Writer> writer;
        std::shared_ptr<AudioSidecarWriter> systemAudioWriter;
        std::shared_ptr<AudioSidecarWriter> microphoneAudioWriter;
        std::shared_ptr<AudioPremix> premix;
        std::shared_ptr<MicrophoneCapturing> microphoneCapture;
        std::filesystem::path directory;
        std::filesystem::path rawVideoURL;
        std::string sessionId;
        std::optional<std::string> microphoneDeviceId;
        std::shared_ptr<CapturingManifestUpdater> manifestUpdater;
        // Told each writer's failure, also of side files made later.
        std::function<void(const std::exception_ptr&)> writeFailed;
        MarkupFrameEmbedding markupEmbedding = MarkupFrameEmbedding::nativeComposition;
        // The size of the stream's frames.
        int frameWidth = 0;
        int frameHeight = 0;
    };

    // Resumes a caller that waits for a block on the capture queue, possibly from a later block.
    template <class Result>
    class Resumption {
    public:
        Resumption() : promise_(std::make_shared<std::promise<Result>>()) {}
        template <class... Value>
        void resume(Value&&... value) const {
            promise_->set_value(std::forward<Value>(value)...);
        }
        void fail(std::exception_ptr error) const { promise_->set_exception(std::move(error)); }
        std::future<Result> future() const { return promise_->get_future(); }

    private:
        std::shared_ptr<std::promise<Result>> promise_;
    };

    explicit CaptureController(CaptureControllerCollaborators collaborators);

    // Posts the block to the capture queue and waits for the resumption it is handed.
    template <class Result>
    Result hop(std::function<void(const Resumption<Result>&)> block);
    // Posts the block and waits for its result.
    template <class Work>
    auto onQueue(Work work) -> decltype(work());

    RecordingStart startRecording(const RecordingConfig& config, const std::string& sessionId,
                                  const std::filesystem::path& directory);
    ScreenCaptureStreamOutput streamOutput();
    void setState(InstalledState state);

    // Capture queue only.
    void handleStreamStop(const ScreenCaptureStream* stream);
    void emitSourceEnded();
    void reportDiskFull();
    void raise(const RecordingCaptureEvent& event);
    Teardown teardownOnQueue();
    CaptureState takeStateOnQueue();

    void drainFrameProcessor();
    Teardown teardown();
    CaptureState takeState();
    // Stops the microphone and the stream that teardown left, waits for the composition in flight
    // and takes the state, with the manifest's start times finished.
    CaptureState stopAndTakeState(Teardown& stopped);
    void startCursorClickMonitoring(const std::string& sessionId);
    void startMonitoringMicrophoneDevices();
    // The host application as the platform tells its windows now.
    ExcludedOwner excludedOwner() const;
    // Hands a writer's failure to the capture queue when it is a full disk; callable from any
    // thread.
    std::function<void(const std::exception_ptr&)> writeFailureReporter();

    const std::shared_ptr<SerialQueue> queue_;
    // What the members marked "capture queue only" assert first.
    const SequenceChecker captureSequence_{*queue_};
    const CaptureControllerCollaborators collaborators_;
    const std::shared_ptr<SessionArtifactStore> artifactStore_;
    const std::shared_ptr<CaptureFrameProcessing> frameProcessor_;
    const MonotonicClock clock_;
    const CaptureMarkupApplyExecutor markupApplyExecutor_;
    const WallClock wallClock_;
    const RecordingFinisher finisher_;
    const CursorClickWatch clickWatch_;
    const std::int32_t excludedOwnerProcessId_;
    RecordingCaptureEventDispatcher eventDispatcher_;

    // Capture queue only from here on.
    std::shared_ptr<ScreenCaptureStream> stream_ WEXI_GUARDED_BY(captureSequence_);
    // What the recording was started with; none before the first start.
    std::optional<ScreenRecordingPlan> plan_ WEXI_GUARDED_BY(captureSequence_);
    std::optional<std::filesystem::path> rawVideoURL_ WEXI_GUARDED_BY(captureSequence_);
    // The recording's files stopped growing on a full disk, and the service was told.
    bool diskFullReported_ WEXI_GUARDED_BY(captureSequence_) = false;
    RecordingCaptureEventSink eventSink_ WEXI_GUARDED_BY(captureSequence_) =
        [](const RecordingCaptureEvent&) {};
    CaptureSourceState
        sourceState_ WEXI_GUARDED_BY(captureSequence_) = CaptureSourceState::available;
    CaptureEventGate captureEventGate_ WEXI_GUARDED_BY(captureSequence_);
    std::shared_ptr<CursorClickMonitor> cursorClickMonitor_ WEXI_GUARDED_BY(captureSequence_);
    std::optional<std::string> activeSessionId_ WEXI_GUARDED_BY(captureSequence_);
    // Shared by the microphone's sink and the media intake, which read it on the capture queue.
    const std::shared_ptr<PausedSampleCutoff> pausedSampleCutoff_ =
        std::make_shared<PausedSampleCutoff>();
    // Its state lives on the capture queue, like the recording's; its captures deliver through
    // the paused-sample cutoff.
    const std::shared_ptr<RecordingMicrophone> microphone_;
    // The frames and system audio, the pause and the markup capture barrier: on the capture
    // queue too, with state of its own.
    const std::shared_ptr<CaptureMediaIntake> intake_;
};

} // namespace wexi
