#include "RecorderMacCore/Markup/CaptureFrameProcessor.hpp"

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

std::shared_ptr<CaptureFrameProcessor>
CaptureFrameProcessor::create(std::shared_ptr<VideoFrameCompositing> compositor,
                              std::shared_ptr<MarkupRuntimeMetrics> metrics,
                              MonotonicClock clockNanoseconds,
                              MarkupRuntimeMetricsExporter exporter) {
    if (!metrics) {
        throw std::invalid_argument("a frame processor needs the recording's metrics");
    }
    if (!clockNanoseconds) {
        throw std::invalid_argument("a frame processor needs a clock");
    }
    return std::shared_ptr<CaptureFrameProcessor>(
        new CaptureFrameProcessor(std::move(compositor), std::move(metrics),
                                  std::move(clockNanoseconds), std::move(exporter)));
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
                                             MarkupRuntimeMetricsExporter exporter)
    : compositor_(std::move(compositor)), metrics_(std::move(metrics)),
      clockNanoseconds_(std::move(clockNanoseconds)), exporter_(std::move(exporter)),
      completionQueue_(
          std::make_shared<SerialQueue>(serialQueueLabel(QueueLabelSuffix::markupCompletion))) {}

// The completion queue goes with the processor: it finishes the wait it may be in, and the
// hand-back it then posts finds no processor and is dropped.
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
        warmUp(frame.pixels->width(), frame.pixels->height(), callbackQueue);
    }

    const MarkupSceneSnapshot& snapshot = markupState_.scene.snapshot();
    if (isEmpty(snapshot)) {
        const std::int64_t revision = snapshot.revision;
        const MP4WriterAppendOutcome outcome = appendSample(frame, revision);
        metrics.recordWriterOutcome(outcome, revision);
        if (outcome.kind() == MP4WriterAppendOutcome::Kind::appended) {
            ++metrics.emptySceneDirectAppendCount;
        }
        return;
    }
    if (!compositor_ || degraded_ || !frame.pixels) {
        degrade(frame, appendSample, onMarkupDegraded);
        return;
    }

    const auto timing = std::make_shared<CompositionAttemptTiming>(clockNanoseconds_);
    ++metrics.compositionStartCount;
    std::unique_ptr<VideoFrameComposition> composition;
    try {
        const std::shared_ptr<const MarkupRenderedSurface> surface =
            timing->measureScenePreparation([&] {
                return markupState_.renderer->render(snapshot, frame.pixels->width(),
                                                     frame.pixels->height(), [&](bool hit) {
                                                         timing->surfaceCacheHit = hit ? 1 : 0;
                                                         timing->observedSurfaceCacheLookup = true;
                                                     });
            });
        composition = compositor_->startComposition(frame, surface, timing);
    } catch (...) {
        // Whatever failed (the drawing, the destination, the submission), the frame still goes
        // out, unchanged.
        metrics.recordCompositionCompletion(timing->makeMetrics(timing->lastBoundaryAt, 0),
                                            std::nullopt);
        degrade(frame, appendSample, onMarkupDegraded);
        return;
    }

    compositionInFlight_ = true;
    const std::int64_t revision = snapshot.revision;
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
    warmedSize_ = size;
    if (!warmUpQueue_) {
        warmUpQueue_ = std::make_shared<SerialQueue>(serialQueueLabel(warmUpQueueLabelSuffix));
    }
    warmUpQueue_->async(
        [compositor = compositor_, size, generation = warmUpGeneration_, weak = weak_from_this(),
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
    if (generation != warmUpGeneration_ || degraded_) {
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
    ++warmUpGeneration_;
    warmedSize_.reset();
    markupState_.scene = MarkupScene();
    markupState_.renderer->clearCache();
    if (compositor_) {
        compositor_->flushCaches();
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
