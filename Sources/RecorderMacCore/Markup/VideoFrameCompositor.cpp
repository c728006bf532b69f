/*
 * Lays a markup overlay over a video frame in two steps. startComposition checks the input,
 * obtains a BGRA destination, submits the render and returns a pending composition;
 * waitForCompletion on that object waits for the render and gives the result the source's timing.
 * Destinations come from a pool for one frame size, replaced when the size changes. The pool, its
 * key and the stocked destinations are shared by several methods without a lock, so those calls
 * must not overlap.
 */
#include "RecorderMacCore/Markup/VideoFrameCompositor.hpp"

#include <stdexcept>
#include <utility>

namespace wexi {

namespace {

using Stage = VideoFrameCompositorTimingStage;
using Error = VideoFrameCompositorError;
using MakeTimedSample =
    std::function<VideoFrame(const VideoFrame&, std::shared_ptr<const PixelBuffer>)>;
using StageHook = std::function<void(Stage)>;

// The returned callback refers to the hook instead of copying it, so the hook must outlive it. An
// empty hook gives an empty callback.
CompositionAttemptTiming::StageBoundary boundary(const StageHook& hook, Stage stage) {
    if (!hook)
        return {};
    return [&hook, stage] { hook(stage); };
}

class PendingVideoFrameComposition final : public VideoFrameComposition {
public:
    PendingVideoFrameComposition(VideoFrameRenderCompletion renderCompletion,
                                 VideoFrame sourceSample,
                                 std::shared_ptr<const PixelBuffer> destinationBuffer,
                                 std::shared_ptr<CompositionAttemptTiming> timing,
                                 StageHook stageBoundaryHook, MakeTimedSample makeTimedSample)
        : renderCompletion_(std::move(renderCompletion)), sourceSample_(std::move(sourceSample)),
          destinationBuffer_(std::move(destinationBuffer)), timing_(std::move(timing)),
          stageBoundaryHook_(std::move(stageBoundaryHook)),
          makeTimedSample_(std::move(makeTimedSample)) {}

    // The wait has to come first, because the destination holds the finished picture only after
    // it. A timing adds measurement around the same two steps.
    VideoFrame waitForCompletion() override {
        const auto wait = [this] {
            try {
                if (renderCompletion_.waitHandler)
                    renderCompletion_.waitHandler();
            } catch (...) {
                // Whatever the render threw reaches the caller as one kind. Making the sample lies
                // outside this try, so its errors keep their own kind.
                throw Error(Error::Kind::renderFailed);
            }
        };
        const auto make = [this] { return makeTimedSample_(sourceSample_, destinationBuffer_); };
        if (!timing_) {
            wait();
            return make();
        }
        timing_->completeGPUWait(wait, boundary(stageBoundaryHook_, Stage::gpuWait));
        return timing_->measureTimedSampleCreation(
            make, boundary(stageBoundaryHook_, Stage::timedSampleCreation));
    }

private:
    VideoFrameRenderCompletion renderCompletion_;
    VideoFrame sourceSample_;
    std::shared_ptr<const PixelBuffer> destinationBuffer_;
    std::shared_ptr<CompositionAttemptTiming> timing_;
    StageHook stageBoundaryHook_;
    MakeTimedSample makeTimedSample_;
};

} // namespace

// A capacity below 1 becomes 1, so 0 or -3 still leaves room for one destination. Metrics are
// required because the counters are raised later without a null check.
VideoFrameCompositor::VideoFrameCompositor(int poolCapacity,
                                           std::shared_ptr<MarkupRuntimeMetrics> metrics,
                                           Overrides overrides)
    : poolCapacity_(poolCapacity < 1 ? 1 : poolCapacity), metrics_(std::move(metrics)),
      overrides_(std::move(overrides)) {
    if (!metrics_)
        throw std::invalid_argument("a compositor needs the recording's metrics");
    // Filling in the default here lets each composition call the sample maker without testing for
    // it.
    if (!overrides_.makeTimedSampleOverride)
        overrides_.makeTimedSampleOverride = &VideoFrameCompositor::makeTimedSample;
}

std::unique_ptr<VideoFrameComposition>
VideoFrameCompositor::startComposition(const VideoFrame& sampleBuffer,
                                       std::shared_ptr<const MarkupRenderedSurface> overlay,
                                       std::shared_ptr<CompositionAttemptTiming> timing) {
    // Must precede the next line, which dereferences the pixels.
    if (!sampleBuffer.pixels)
        throw Error(Error::Kind::invalidSample);
    const PixelBuffer& source = *sampleBuffer.pixels;
    // The overlay is not scaled: a 1280 × 720 overlay on a 1920 × 1080 frame is refused.
    if (source.width() <= 0 || source.height() <= 0 || !overlay ||
        overlay->width() != source.width() || overlay->height() != source.height())
        throw Error(Error::Kind::invalidDimensions);
    switch (source.format()) {
    case PixelFormat::bgra:
    case PixelFormat::nv12:
        break;
    default:
        throw Error(Error::Kind::unsupportedPixelFormat);
    }

    // A BGRA frame under a bitmap that holds nothing is already the composed picture.
    const bool sharesSource = source.format() == PixelFormat::bgra && overlay->coverage().empty();
    const auto allocate = [&]() -> std::shared_ptr<PixelBuffer> {
        // Sharing the source takes nothing from the pool, so it neither counts as an allocation
        // nor fails when the pool is exhausted.
        return sharesSource ? nullptr : destinationBuffer(source.width(), source.height());
    };
    std::shared_ptr<PixelBuffer> destination =
        timing ? timing->measureDestinationAllocation(
                     allocate, boundary(overrides_.stageBoundaryHook, Stage::destinationAllocation))
               : allocate();

    // Failures in building or starting the task surface as renderFailed. In the shared case there
    // is nothing to render, and the completion carries no handler.
    const auto submit = [&]() -> VideoFrameRenderCompletion {
        try {
            if (sharesSource)
                return VideoFrameRenderCompletion({});
            VideoFrameRenderTask task(sampleBuffer.pixels, overlay, destination);
            if (overrides_.startTaskOverride)
                return overrides_.startTaskOverride(task);
            return VideoFrameRenderCompletion([task = std::move(task)] { task.run(); });
        } catch (...) {
            throw Error(Error::Kind::renderFailed);
        }
    };
    const auto graphSubmissionHook = boundary(overrides_.stageBoundaryHook, Stage::graphSubmission);
    std::optional<VideoFrameRenderCompletion> completion;
    if (timing) {
        completion.emplace(timing->measureGraphSubmission(submit, graphSubmissionHook));
    } else {
        try {
            completion.emplace(submit());
        } catch (...) {
            // The hook marks the end of the stage, so it is called on failure too, before the
            // error goes on.
            if (graphSubmissionHook)
                graphSubmissionHook();
            throw;
        }
        if (graphSubmissionHook)
            graphSubmissionHook();
    }

    std::shared_ptr<const PixelBuffer> result =
        sharesSource ? sampleBuffer.pixels : std::shared_ptr<const PixelBuffer>(destination);
    // The pending composition gets its own copies of the hook and sample maker, so its callbacks
    // refer to its own members and not to the compositor's.
    return std::make_unique<PendingVideoFrameComposition>(
        std::move(*completion), sampleBuffer, std::move(result), std::move(timing),
        overrides_.stageBoundaryHook, overrides_.makeTimedSampleOverride);
}

// Returns a destination of the given size or throws, never null. The pool is reused while the size
// stays the same.
std::shared_ptr<PixelBuffer> VideoFrameCompositor::destinationBuffer(int width, int height) {
    const PoolKey key{width, height};
    if (!(poolKey_ == key && pixelBufferPool_)) {
        std::unique_ptr<PixelBufferPool> pool;
        try {
            pool = std::make_unique<PixelBufferPool>(
                PixelBufferPool::Attributes{PixelFormat::bgra, width, height});
        } catch (const std::exception&) {
            throw Error(Error::Kind::poolCreationFailed);
        }
        // The old pool and key are replaced only after the new pool exists, so a failed creation
        // leaves both as they were.
        pixelBufferPool_ = std::move(pool);
        poolKey_ = key;
        ++metrics_->pixelBufferPoolCreationCount;
        // The exchange empties the waiting list as it hands it over, so no destination is stocked
        // twice.
        pixelBufferPool_->stock(std::exchange(stockedDestinations_, {}));
    }
    std::shared_ptr<PixelBuffer> buffer;
    try {
        buffer = pixelBufferPool_->createPixelBuffer(static_cast<std::size_t>(poolCapacity_));
    } catch (const std::exception&) {
        throw Error(Error::Kind::poolCreationFailed);
    }
    // Null means the pool's limit is reached. That is counted apart from allocations, which count
    // only buffers really handed out.
    if (!buffer) {
        ++metrics_->pixelBufferPoolExhaustionCount;
        throw Error(Error::Kind::poolExhausted);
    }
    ++metrics_->pixelBufferAllocationCount;
    return buffer;
}

// With the key gone as well, the next composition that needs a destination creates a new pool and
// counts it, even at the same size.
void VideoFrameCompositor::flushCaches() {
    if (pixelBufferPool_)
        pixelBufferPool_->flush();
    pixelBufferPool_.reset();
    poolKey_.reset();
    stockedDestinations_.clear();
}

// Reads no member, so it can run beside a composition on another thread.
std::shared_ptr<PixelBuffer> VideoFrameCompositor::makeDestination(int width, int height) const {
    // Written through once already, as the pool's own are.
    return PixelBuffer::makeResident(PixelFormat::bgra, width, height);
}

void VideoFrameCompositor::stockDestination(std::shared_ptr<PixelBuffer> destination) {
    if (!destination)
        return;
    if (pixelBufferPool_) {
        pixelBufferPool_->stock({std::move(destination)});
        return;
    }
    // Before the first pool exists, destinations wait here up to the pool's capacity. With a
    // capacity of 3, a fourth is let go.
    if (static_cast<int>(stockedDestinations_.size()) < poolCapacity_)
        stockedDestinations_.push_back(std::move(destination));
}

// Only the pixels differ from the source; the times and attachments are copied, so the composed
// frame takes the source's place in the recording.
VideoFrame
VideoFrameCompositor::makeTimedSample(const VideoFrame& sourceSample,
                                      std::shared_ptr<const PixelBuffer> destinationBuffer) {
    if (!destinationBuffer)
        throw Error(Error::Kind::sampleCreationFailed);
    VideoFrame composed;
    composed.pixels = std::move(destinationBuffer);
    composed.presentationTime = sourceSample.presentationTime;
    composed.duration = sourceSample.duration;
    composed.decodeTime = sourceSample.decodeTime;
    composed.attachments = sourceSample.attachments;
    return composed;
}

} // namespace wexi
