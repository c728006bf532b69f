#pragma once

#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Markup/CaptureFrameProcessing.hpp"
#include "RecorderMacCore/Markup/CompositionAttemptTiming.hpp"
#include "RecorderMacCore/Markup/MarkupRenderer.hpp"
#include "RecorderMacCore/Markup/MarkupRuntimeMetrics.hpp"
#include "RecorderMacCore/Markup/MarkupRuntimeMetricsExporter.hpp"
#include "RecorderMacCore/Markup/MarkupScene.hpp"
#include "RecorderMacCore/Markup/VideoFrameCompositing.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wexi {

// The live markup of one recording: what is drawn, and the renderer that keeps its last bitmap.
struct CaptureMarkupState {
    MarkupScene scene;
    std::shared_ptr<MarkupRenderer> renderer = std::make_shared<MarkupRenderer>();
};

// Owns a screen recording's live markup and decides, frame by frame, whether a frame goes to the
// writer unchanged, is dropped, or is composited with the markup first. At most one composition
// is in flight: frames that arrive meanwhile are dropped rather than queued, so the capture
// queue never waits for pixel work. A composition that cannot start or fails switches the
// recording to unchanged frames for good (the markup is discarded, further batches are refused)
// and is reported once.
//
// The markup is drawn on a drawing queue of the processor's own, never on the capture queue: a
// full scene can take the better part of a second to draw, and frames must keep their rate
// meanwhile. Each new revision (or frame size) starts a drawing of the scene as it then is;
// until it is done frames are composited with the last bitmap drawn and say that they show its
// revision, so that a markup barrier still waits for a frame that really shows the batch. Batches
// that come while a drawing runs are drawn together once it is done.
//
// The first compositions of a recording would otherwise pay for fresh memory (the destination
// pictures, the markup bitmaps) while frames wait, and drop the frames behind them: so from the
// recording's installation (warmUp), or else its first frame, that memory is made ready on a
// warm-up queue of the processor's own and handed to the compositor and the renderer between
// frames.
//
// One per screen controller, reused by its recordings. Every member runs on the capture queue;
// the processor's own completion queue only waits for compositions and hands them back.
class CaptureFrameProcessor final : public CaptureFrameProcessing,
                                    public std::enable_shared_from_this<CaptureFrameProcessor> {
public:
    // Without a compositor, frames go out unchanged and every batch is refused. `metrics` must
    // not be null; it is shared with the compositor. `clockNanoseconds` times the attempts. The
    // markup is drawn on `drawingQueue` (a queue of the processor's own when none is given; one
    // that is given must not be the capture queue, and may be shared with other work).
    static std::shared_ptr<CaptureFrameProcessor>
    create(std::shared_ptr<VideoFrameCompositing> compositor,
           std::shared_ptr<MarkupRuntimeMetrics> metrics, MonotonicClock clockNanoseconds,
           MarkupRuntimeMetricsExporter exporter = MarkupRuntimeMetricsExporter::fromEnvironment(),
           std::shared_ptr<SerialQueue> drawingQueue = nullptr);

    // What a screen controller records with: the CPU compositor with a pool of three pictures,
    // both counting into one metrics object, and the exporter the environment names.
    static std::shared_ptr<CaptureFrameProcessor> forScreenCapture(MonotonicClock clockNanoseconds);

    ~CaptureFrameProcessor() override;
    CaptureFrameProcessor(const CaptureFrameProcessor&) = delete;
    CaptureFrameProcessor& operator=(const CaptureFrameProcessor&) = delete;

    void append(VideoFrame frame, AppendSample appendSample, MarkupDegraded onMarkupDegraded,
                const std::shared_ptr<SerialQueue>& callbackQueue) override;
    // Throws MarkupSceneError unavailable without a compositor or once degraded, else what the
    // scene throws; the scene and the metrics then stay as they were.
    std::int64_t apply(const MarkupBatch& batch) override;
    std::optional<std::int64_t> barrierRevision() const override;

    bool compositionInFlight() const override { return compositionInFlight_; }
    void addDrainWaiter(std::function<void()> waiter) override;
    void addSceneReadyWaiter(std::function<void()> waiter) override;
    // Whether the scene is being drawn now.
    bool drawing() const noexcept { return drawing_; }

    // Throws std::logic_error, changing nothing, while a composition is in flight: the caller
    // must drain first.
    void reset() override;
    void setEmbedding(MarkupFrameEmbedding embedding) override { embedding_ = embedding; }
    // Nothing while frames go out as captured, without a compositor or once degraded; once per
    // recording and size.
    void warmUp(int width, int height, const std::shared_ptr<SerialQueue>& callbackQueue) override;
    MarkupFrameEmbedding embedding() const noexcept { return embedding_; }
    bool degraded() const noexcept { return degraded_; }
    const MarkupScene& scene() const noexcept { return markupState_.scene; }

    std::shared_ptr<MarkupRuntimeMetrics> metrics() const override { return metrics_; }
    void resetMetrics() override { metrics_->reset(); }
    std::function<void()> metricsExport() override;

private:
    // A finished composition as the completion queue hands it back.
    struct CompositionResult {
        std::optional<VideoFrame> composed;
        std::exception_ptr error;
    };

    CaptureFrameProcessor(std::shared_ptr<VideoFrameCompositing> compositor,
                          std::shared_ptr<MarkupRuntimeMetrics> metrics,
                          MonotonicClock clockNanoseconds, MarkupRuntimeMetricsExporter exporter,
                          std::shared_ptr<SerialQueue> drawingQueue);

    void degrade(const VideoFrame& originalSample, const AppendSample& appendSample,
                 const MarkupDegraded& onMarkupDegraded);
    void finishComposition(CompositionResult result, const VideoFrame& originalSample,
                           std::int64_t revision, const MarkupCompositionAttemptMetrics& attempt,
                           const AppendSample& appendSample,
                           const MarkupDegraded& onMarkupDegraded);
    void discardMarkup();
    // Whether the last bitmap drawn shows the scene as it is, at the size frames come in.
    bool overlayIsCurrent() const;
    // Starts drawing the scene as it is when it needs drawing and nothing is being drawn.
    void drawSceneIfNeeded();
    void finishDrawing(std::uint64_t generation, std::int64_t revision,
                       std::shared_ptr<const MarkupRenderedSurface> surface, bool failed);
    // Runs the scene-ready waiters once a frame would show the scene as it is.
    void runSceneReadyWaitersIfReady();
    // Lets go of the bitmaps the renderer keeps, after any drawing it is doing.
    void releaseDrawingMemory();
    struct WarmedMemory;
    void stockWarmedMemory(std::uint64_t generation, WarmedMemory& memory);
    // The warm-up queue's work: one piece of memory a step, each handed back as soon as made.
    static void makeWarmedMemory(const std::shared_ptr<VideoFrameCompositing>& compositor,
                                 std::pair<int, int> size, std::uint64_t generation,
                                 const std::weak_ptr<CaptureFrameProcessor>& processor,
                                 const std::shared_ptr<SerialQueue>& callbackQueue);

    const std::shared_ptr<VideoFrameCompositing> compositor_;
    const std::shared_ptr<MarkupRuntimeMetrics> metrics_;
    const MonotonicClock clockNanoseconds_;
    const MarkupRuntimeMetricsExporter exporter_;
    const std::shared_ptr<SerialQueue> completionQueue_;
    // Draws the markup; the renderer is used there only (clearing its cache included).
    const std::shared_ptr<SerialQueue> drawingQueue_;

    // Capture queue only.
    CaptureMarkupState markupState_;
    bool degraded_ = false;
    bool compositionInFlight_ = false;
    std::vector<std::function<void()>> drainWaiters_;
    MarkupFrameEmbedding embedding_ = MarkupFrameEmbedding::nativeComposition;
    // The bitmap frames are composited with and the revision it shows; without a bitmap, frames
    // go out as captured, showing that revision's empty scene.
    std::int64_t shownRevision_ = 0;
    std::shared_ptr<const MarkupRenderedSurface> shownOverlay_;
    bool drawing_ = false;
    // A drawing failed: the next frame with markup degrades the recording.
    bool drawingFailed_ = false;
    // The size the recording's frames come in, and where drawings are handed back; known from
    // the warm-up or the first frame.
    std::optional<std::pair<int, int>> frameSize_;
    std::shared_ptr<SerialQueue> callbackQueue_;
    std::vector<std::function<void()>> sceneReadyWaiters_;
    // Made on the first warm-up.
    std::shared_ptr<SerialQueue> warmUpQueue_;
    std::optional<std::pair<int, int>> warmedSize_;
    // Memory warmed, or a drawing made, for an earlier recording or for markup that is gone is
    // not taken in.
    std::uint64_t markupGeneration_ = 0;
};

} // namespace wexi
