#include "RecorderMacCore/Markup/CaptureFrameProcessor.hpp"

#include "Platform/Base/ResidentMemory.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "RecorderMacCore/Markup/VideoFrameCompositor.hpp"

#include <stdexcept>
#include <utility>

namespace wexi {

namespace {

// The screen controller's compositor may have this many pictures out at once: one being
// composed, one waiting in the writer, one spare.
constexpr int screenCompositorPoolCapacity = 3;

constexpr std::string_view warmUpQueueLabelSuffix = "recorder.markup-warm-up";
constexpr std::string_view drawingQueueLabelSuffix = "recorder.markup-drawing";

bool isEmpty(const MarkupSceneSnapshot& snapshot) {
    return snapshot.actions.empty() && !snapshot.activeAction;
}

} // namespace

// One destination or one bitmap's memory.
struct CaptureFrameProcessor::WarmedMemory {
    std::pair<int, int> size;
    std::shared_ptr<PixelBuffer> destination;
    MarkupRenderedSurface::Pixels bitmap;
};

std::shared_ptr<CaptureFrameProcessor> CaptureFrameProcessor::create(
    std::shared_ptr<VideoFrameCompositing> compositor,
    std::shared_ptr<MarkupRuntimeMetrics> metrics, MonotonicClock clockNanoseconds,
    MarkupRuntimeMetricsExporter exporter, std::shared_ptr<SerialQueue> drawingQueue) {
    if (!metrics) {
        throw std::invalid_argument("a frame processor needs the recording's metrics");
    }
    if (!clockNanoseconds) {
        throw std::invalid_argument("a frame processor needs a clock");
    }
    if (!drawingQueue) {
        drawingQueue = std::make_shared<SerialQueue>(serialQueueLabel(drawingQueueLabelSuffix));
    }
    return std::shared_ptr<CaptureFrameProcessor>(new CaptureFrameProcessor(
        std::move(compositor), std::move(metrics), std::move(clockNanoseconds), std::move(exporter),
        std::move(drawingQueue)));
}

std::shared_ptr<CaptureFrameProcessor>
CaptureFrameProcessor::forScreenCapture(MonotonicClock clockNanoseconds) {
    auto metrics = std::make_shared<MarkupRuntimeMetrics>();
    auto compositor = std::make_shared<VideoFrameCompositor>(screenCompositorPoolCapacity, metrics);
    return create(std::move(compositor), std::move(metrics), std::move(clockNanoseconds));
}

CaptureFrameProcessor::CaptureFrameProcessor(std::shared_ptr<VideoFrameCompositing> compositor,
                                             std::shared_ptr<MarkupRuntimeMetrics> metrics,
                                             MonotonicClock clockNanoseconds,
                                             MarkupRuntimeMetricsExporter exporter,
                                             std::shared_ptr<SerialQueue> drawingQueue)
    : compositor_(std::move(compositor)), metrics_(std::move(metrics)),
      clockNanoseconds_(std::move(clockNanoseconds)), exporter_(std::move(exporter)),
      completionQueue_(
          std::make_shared<SerialQueue>(serialQueueLabel(QueueLabelSuffix::markupCompletion))),
      drawingQueue_(std::move(drawingQueue)) {}

// The completion and drawing queues go with the processor: each finishes the work it may be in,
// and the hand-back it then posts finds no processor and is dropped.
CaptureFrameProcessor::~CaptureFrameProcessor() = default;

void CaptureFrameProcessor::append(VideoFrame frame, AppendSample appendSample,
                                   MarkupDegraded onMarkupDegraded,
                                   const std::shared_ptr<SerialQueue>& callbackQueue) {
    const MediaTime presentationTime = frame.presentationTime;
    MarkupRuntimeMetrics& metrics = *metrics_;
    ++metrics.receivedScreenFrameCount;
    MarkupRuntimeMetrics::updatePositiveInterval(
        presentationTime, metrics.previousReceivedFramePresentationTime,
        metrics.maxReceivedFramePresentationIntervalNanoseconds);

    if (embedding_ == MarkupFrameEmbedding::capturedOverlay) {
        metrics.recordFrameAcceptedForProcessing(presentationTime);
        const MP4WriterAppendOutcome outcome = appendSample(frame, std::nullopt);
        metrics.recordWriterOutcome(outcome, std::nullopt);
        return;
    }
    if (compositionInFlight_) {
        metrics.recordInFlightDrop(presentationTime);
        return;
    }
    metrics.recordFrameAcceptedForProcessing(presentationTime);
    if (frame.pixels) {
        callbackQueue_ = callbackQueue;
        warmUp(frame.pixels->width(), frame.pixels->height(), callbackQueue);
    }

    const MarkupSceneSnapshot& snapshot = markupState_.scene.snapshot();
    if (isEmpty(snapshot)) {
        const std::int64_t revision = snapshot.revision;
        shownRevision_ = revision;
        if (shownOverlay_) {
            // The markup is gone: so goes the memory that drew and composited it, which a large
            // scene made big, and the recording is left as it began, with memory made ready
            // for the next markup.
            shownOverlay_.reset();
            releaseDrawingMemory();
            if (compositor_) {
                compositor_->flushCaches();
            }
            warmedSize_.reset();
            if (frame.pixels) {
                warmUp(frame.pixels->width(), frame.pixels->height(), callbackQueue);
            }
        }
        const MP4WriterAppendOutcome outcome = appendSample(frame, revision);
        metrics.recordWriterOutcome(outcome, revision);
        if (outcome.kind() == MP4WriterAppendOutcome::Kind::appended) {
            ++metrics.emptySceneDirectAppendCount;
        }
        return;
    }
    if (!compositor_ || degraded_ || !frame.pixels || drawingFailed_) {
        degrade(frame, appendSample, onMarkupDegraded);
        return;
    }

    const int width = frame.pixels->width();
    const int height = frame.pixels->height();
    const auto timing = std::make_shared<CompositionAttemptTiming>(clockNanoseconds_);
    if (!MarkupRenderer::acceptsDimensions(width, height)) {
        // No bitmap of this size could ever be drawn: the attempt fails here, as a drawing
        // would.
        ++metrics.compositionStartCount;
        timing->measureScenePreparation([] {});
        metrics.recordCompositionCompletion(timing->makeMetrics(timing->lastBoundaryAt, 0),
                                            std::nullopt);
        degrade(frame, appendSample, onMarkupDegraded);
        return;
    }
    frameSize_ = std::pair{width, height};
    const bool current = overlayIsCurrent();
    drawSceneIfNeeded();
    if (!shownOverlay_ || shownOverlay_->width() != width || shownOverlay_->height() != height) {
        // Nothing drawn yet fits this frame: it goes out as captured while the drawing runs,
        // showing the empty scene of the revision before, or (after a change of size) no markup.
        const std::optional<std::int64_t> visible =
            shownOverlay_ ? std::nullopt : std::optional<std::int64_t>(shownRevision_);
        const MP4WriterAppendOutcome outcome = appendSample(frame, visible);
        metrics.recordWriterOutcome(outcome, visible);
        return;
    }

    ++metrics.compositionStartCount;
    std::unique_ptr<VideoFrameComposition> composition;
    try {
        // A hit: the bitmap shows the scene's own revision; a miss: an earlier one, while the
        // scene is being drawn.
        std::shared_ptr<const MarkupRenderedSurface> surface = timing->measureScenePreparation([&] {
            timing->surfaceCacheHit = current ? 1 : 0;
            timing->observedSurfaceCacheLookup = true;
            return shownOverlay_;
        });
        composition = compositor_->startComposition(frame, std::move(surface), timing);
    } catch (...) {
        // Whatever failed (the destination, the submission), the frame still goes out,
        // unchanged.
        metrics.recordCompositionCompletion(timing->makeMetrics(timing->lastBoundaryAt, 0),
                                            std::nullopt);
        degrade(frame, appendSample, onMarkupDegraded);
        return;
    }

    compositionInFlight_ = true;
    const std::int64_t revision = shownRevision_;
    const std::weak_ptr<CaptureFrameProcessor> weak = weak_from_this();
    std::shared_ptr<VideoFrameComposition> pending = std::move(composition);
    completionQueue_->async([pending = std::move(pending), frame = std::move(frame), timing,
                             revision, weak, appendSample = std::move(appendSample),
                             onMarkupDegraded = std::move(onMarkupDegraded),
                             callbackQueue]() mutable {
        CompositionResult result;
        try {
            result.composed = pending->waitForCompletion();
        } catch (...) {
            result.error = std::current_exception();
        }
        // The destination goes back to its pool with the result, not with this block.
        pending.reset();
        callbackQueue->async([result = std::move(result), frame = std::move(frame), timing,
                              revision, weak, appendSample = std::move(appendSample),
                              onMarkupDegraded = std::move(onMarkupDegraded)]() mutable {
            const std::uint64_t handedBackAt = timing->clockNanoseconds();
            const std::int64_t handoff =
                CompositionAttemptTiming::saturatingDuration(handedBackAt, timing->lastBoundaryAt);
            timing->lastBoundaryAt = handedBackAt;
            const MarkupCompositionAttemptMetrics attempt =
                timing->makeMetrics(handedBackAt, handoff);
            if (const auto self = weak.lock()) {
                self->finishComposition(std::move(result), frame, revision, attempt, appendSample,
                                        onMarkupDegraded);
            }
        });
    });
}

void CaptureFrameProcessor::finishComposition(CompositionResult result,
                                              const VideoFrame& originalSample,
                                              std::int64_t revision,
                                              const MarkupCompositionAttemptMetrics& attempt,
                                              const AppendSample& appendSample,
                                              const MarkupDegraded& onMarkupDegraded) {
    if (!compositionInFlight_) {
        return;
    }
    compositionInFlight_ = false;
    if (!result.composed) {
        // Frames that arrived meanwhile were dropped, so the late source frame still comes
        // before any later one.
        metrics_->recordCompositionCompletion(attempt, std::nullopt);
        degrade(originalSample, appendSample, onMarkupDegraded);
    } else {
        metrics_->recordCompositionCompletion(attempt, revision);
        const MP4WriterAppendOutcome outcome = appendSample(*result.composed, revision);
        metrics_->recordWriterOutcome(outcome, revision);
    }
    std::vector<std::function<void()>> waiters = std::exchange(drainWaiters_, {});
    for (const auto& waiter : waiters) {
        waiter();
    }
    runSceneReadyWaitersIfReady();
}

void CaptureFrameProcessor::degrade(const VideoFrame& originalSample,
                                    const AppendSample& appendSample,
                                    const MarkupDegraded& onMarkupDegraded) {
    const bool wasDegraded = degraded_;
    degraded_ = true;
    discardMarkup();
    ++metrics_->fallbackCount;
    const MP4WriterAppendOutcome outcome = appendSample(originalSample, std::nullopt);
    metrics_->recordWriterOutcome(outcome, std::nullopt);
    if (!wasDegraded && onMarkupDegraded) {
        onMarkupDegraded();
    }
}

void CaptureFrameProcessor::warmUp(int width, int height,
                                   const std::shared_ptr<SerialQueue>& callbackQueue) {
    const std::pair<int, int> size{width, height};
    if (embedding_ != MarkupFrameEmbedding::nativeComposition || !compositor_ || degraded_ ||
        width <= 0 || height <= 0 || !callbackQueue || warmedSize_ == size) {
        return;
    }
    // Markup sent before the first frame is drawn for this size at once.
    frameSize_ = size;
    callbackQueue_ = callbackQueue;
    drawSceneIfNeeded();
    warmedSize_ = size;
    if (!warmUpQueue_) {
        warmUpQueue_ = std::make_shared<SerialQueue>(serialQueueLabel(warmUpQueueLabelSuffix));
    }
    warmUpQueue_->async(
        [compositor = compositor_, size, generation = markupGeneration_, weak = weak_from_this(),
         callbackQueue] { makeWarmedMemory(compositor, size, generation, weak, callbackQueue); });
}

void CaptureFrameProcessor::makeWarmedMemory(
    const std::shared_ptr<VideoFrameCompositing>& compositor, std::pair<int, int> size,
    std::uint64_t generation, const std::weak_ptr<CaptureFrameProcessor>& processor,
    const std::shared_ptr<SerialQueue>& callbackQueue) {
    // What steady drawing has out at once: a destination being composed while the writer still
    // holds the one before, and a bitmap being drawn while the last one is still read. The
    // destinations come first: a blend writes the whole of one, where drawing a stroke writes
    // only the pages it crosses.
    enum class Piece { destination, bitmap };
    for (const Piece piece :
         {Piece::destination, Piece::destination, Piece::bitmap, Piece::bitmap}) {
        auto memory = std::make_shared<WarmedMemory>();
        memory->size = size;
        try {
            if (piece == Piece::destination) {
                memory->destination = compositor->makeDestination(size.first, size.second);
            } else {
                memory->bitmap = MarkupRenderer::makeSpareMemory(size.first, size.second);
            }
        } catch (const std::exception&) {
            // Only a head start: compositions allocate what is missing as they go, and report
            // a failure to do so.
            return;
        }
        callbackQueue->async([processor, generation, memory] {
            if (const auto self = processor.lock()) {
                self->stockWarmedMemory(generation, *memory);
            }
        });
    }
}

void CaptureFrameProcessor::stockWarmedMemory(std::uint64_t generation, WarmedMemory& memory) {
    if (generation != markupGeneration_ || degraded_) {
        return;
    }
    if (memory.destination) {
        compositor_->stockDestination(std::move(memory.destination));
    }
    if (memory.bitmap) {
        markupState_.renderer->stockSpareMemory(memory.size.first, memory.size.second,
                                                std::move(memory.bitmap));
    }
}

void CaptureFrameProcessor::discardMarkup() {
    ++markupGeneration_;
    warmedSize_.reset();
    markupState_.scene = MarkupScene();
    shownRevision_ = 0;
    shownOverlay_.reset();
    // A drawing still running is dropped when it comes back (its generation has gone).
    drawing_ = false;
    drawingFailed_ = false;
    frameSize_.reset();
    releaseDrawingMemory();
    if (compositor_) {
        compositor_->flushCaches();
    }
    runSceneReadyWaitersIfReady();
}

void CaptureFrameProcessor::releaseDrawingMemory() {
    drawingQueue_->async([renderer = markupState_.renderer] {
        renderer->clearCache();
        // Drawing a large scene leaves its scratch memory in this thread's heap.
        releaseFreedHeapMemory();
    });
}

bool CaptureFrameProcessor::overlayIsCurrent() const {
    return shownOverlay_ && frameSize_ &&
           shownRevision_ == markupState_.scene.snapshot().revision &&
           shownOverlay_->width() == frameSize_->first &&
           shownOverlay_->height() == frameSize_->second;
}

void CaptureFrameProcessor::drawSceneIfNeeded() {
    const MarkupSceneSnapshot& snapshot = markupState_.scene.snapshot();
    if (drawing_ || drawingFailed_ || degraded_ || !compositor_ ||
        embedding_ != MarkupFrameEmbedding::nativeComposition || !frameSize_ || !callbackQueue_ ||
        isEmpty(snapshot) || overlayIsCurrent() ||
        !MarkupRenderer::acceptsDimensions(frameSize_->first, frameSize_->second)) {
        return;
    }
    drawing_ = true;
    // The drawing works on a copy, so batches go on changing the scene meanwhile.
    drawingQueue_->async([renderer = markupState_.renderer, snapshot, size = *frameSize_,
                          generation = markupGeneration_, weak = weak_from_this(),
                          callbackQueue = callbackQueue_] {
        std::shared_ptr<const MarkupRenderedSurface> surface;
        try {
            surface = renderer->render(snapshot, size.first, size.second, {});
        } catch (const std::exception&) {
            // Reported as no bitmap; the recording degrades with its next frame.
        }
        callbackQueue->async([weak, generation, revision = snapshot.revision,
                              surface = std::move(surface)]() mutable {
            if (const auto self = weak.lock()) {
                const bool failed = !surface;
                self->finishDrawing(generation, revision, std::move(surface), failed);
            }
        });
    });
}

void CaptureFrameProcessor::finishDrawing(std::uint64_t generation, std::int64_t revision,
                                          std::shared_ptr<const MarkupRenderedSurface> surface,
                                          bool failed) {
    if (generation != markupGeneration_ || !drawing_) {
        return;
    }
    drawing_ = false;
    if (failed) {
        drawingFailed_ = true;
    } else if (revision >= shownRevision_) {
        // (Frames may have shown a later, empty scene meanwhile: its drawing is not taken.)
        shownRevision_ = revision;
        shownOverlay_ = std::move(surface);
    }
    if (!failed) {
        // Batches that came meanwhile.
        drawSceneIfNeeded();
    }
    runSceneReadyWaitersIfReady();
}

void CaptureFrameProcessor::addSceneReadyWaiter(std::function<void()> waiter) {
    sceneReadyWaiters_.push_back(std::move(waiter));
    runSceneReadyWaitersIfReady();
}

void CaptureFrameProcessor::runSceneReadyWaitersIfReady() {
    if (sceneReadyWaiters_.empty() || compositionInFlight_ || drawing_) {
        return;
    }
    std::vector<std::function<void()>> waiters = std::exchange(sceneReadyWaiters_, {});
    for (const auto& waiter : waiters) {
        waiter();
    }
}

std::int64_t CaptureFrameProcessor::apply(const MarkupBatch& batch) {
    // Also with the overlay window captured: without a compositor there is no fallback should
    // the window go away, so markup is refused alike.
    if (!compositor_ || degraded_) {
        throw MarkupSceneError(MarkupSceneError::Kind::unavailable);
    }
    const std::int64_t previousRevision = markupState_.scene.snapshot().revision;
    const std::int64_t revision = markupState_.scene.apply(batch);
    if (revision > previousRevision && revision > metrics_->latestAppliedRevision) {
        metrics_->latestAppliedRevision = revision;
        metrics_->pendingRevisions.push_back(
            MarkupRuntimeMetrics::PendingRevision{revision, metrics_->encodedFrameCount});
    }
    // Drawn now rather than when the next frame comes, so that it is ready the sooner (and is
    // drawn while a recording is paused, for the frame a barrier lets through).
    drawSceneIfNeeded();
    return revision;
}

std::optional<std::int64_t> CaptureFrameProcessor::barrierRevision() const {
    if (embedding_ == MarkupFrameEmbedding::capturedOverlay) {
        return std::nullopt;
    }
    return markupState_.scene.snapshot().revision;
}

void CaptureFrameProcessor::addDrainWaiter(std::function<void()> waiter) {
    if (!compositionInFlight_) {
        // Nothing to wait for.
        waiter();
        return;
    }
    drainWaiters_.push_back(std::move(waiter));
}

void CaptureFrameProcessor::reset() {
    if (compositionInFlight_) {
        throw std::logic_error("the frame processor was reset with a composition in flight");
    }
    discardMarkup();
    degraded_ = false;
    embedding_ = MarkupFrameEmbedding::nativeComposition;
}

std::function<void()> CaptureFrameProcessor::metricsExport() {
    return [exporter = exporter_, snapshot = metrics_->snapshot()] {
        exporter.exportSnapshot(snapshot);
    };
}

} // namespace wexi
