#pragma once

#include "Platform/Base/PixelBufferPool.hpp"
#include "RecorderMacCore/Markup/MarkupRuntimeMetrics.hpp"
#include "RecorderMacCore/Markup/VideoFrameCompositing.hpp"
#include "RecorderMacCore/Markup/VideoFrameCompositorError.hpp"
#include "RecorderMacCore/Markup/VideoFrameRenderTask.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wexi {

// The stages at whose end the compositor's stage hook is called.
enum class VideoFrameCompositorTimingStage {
    destinationAllocation,
    graphSubmission,
    gpuWait,
    timedSampleCreation
};

// The handle of a started blend: waitHandler returns when the work has finished, or throws.
class VideoFrameRenderCompletion {
public:
    explicit VideoFrameRenderCompletion(std::function<void()> waitHandler_)
        : waitHandler(std::move(waitHandler_)) {}
    std::function<void()> waitHandler;
};

// Hooks for tests and tracing; recordings use none.
struct VideoFrameCompositorOverrides {
    // Replaces starting the blend.
    std::function<VideoFrameRenderCompletion(const VideoFrameRenderTask&)> startTaskOverride;
    // Replaces making the composed frame from the source frame and the blended picture.
    std::function<VideoFrame(const VideoFrame&, std::shared_ptr<const PixelBuffer>)>
        makeTimedSampleOverride;
    // Called at the end of the stages, see VideoFrameCompositorTimingStage.
    std::function<void(VideoFrameCompositorTimingStage)> stageBoundaryHook;
};

// Lays a rendered markup bitmap over screen frames on the CPU, into BGRA pictures from a pool
// of its own. Starting a composition only takes a destination and prepares the blend; the
// blend itself runs in waitForCompletion(), on the thread that waits (the frame processor's
// completion queue), so the capture queue never does pixel work. Where the bitmap holds nothing
// a BGRA frame is copied, and a bitmap that holds nothing at all costs no copy: the composed
// frame shares the source's picture.
//
// startComposition and flushCaches run on the capture queue, the only place that touches the
// pool and the metrics; a pending composition touches only itself.
class VideoFrameCompositor final : public VideoFrameCompositing {
public:
    using Overrides = VideoFrameCompositorOverrides;

    // `poolCapacity` (at least 1) pictures may be out at once. `metrics` is the recording's,
    // shared with the frame processor; it must not be null.
    VideoFrameCompositor(int poolCapacity, std::shared_ptr<MarkupRuntimeMetrics> metrics,
                         Overrides overrides = {});

    // Whether compositions can run here: the CPU always can.
    static bool isSupported() noexcept { return true; }

    std::unique_ptr<VideoFrameComposition>
    startComposition(const VideoFrame& sampleBuffer,
                     std::shared_ptr<const MarkupRenderedSurface> overlay,
                     std::shared_ptr<CompositionAttemptTiming> timing) override;
    void flushCaches() override;
    std::shared_ptr<PixelBuffer> makeDestination(int width, int height) const override;
    void stockDestination(std::shared_ptr<PixelBuffer> destination) override;

    // The composed frame: `destinationBuffer` with the timing and attachments of `sourceSample`.
    static VideoFrame makeTimedSample(const VideoFrame& sourceSample,
                                      std::shared_ptr<const PixelBuffer> destinationBuffer);

    int poolCapacity() const noexcept { return poolCapacity_; }

private:
    struct PoolKey {
        int width = 0;
        int height = 0;
        friend bool operator==(const PoolKey&, const PoolKey&) = default;
    };

    std::shared_ptr<PixelBuffer> destinationBuffer(int width, int height);

    int poolCapacity_;
    std::shared_ptr<MarkupRuntimeMetrics> metrics_;
    Overrides overrides_;
    std::optional<PoolKey> poolKey_;
    std::unique_ptr<PixelBufferPool> pixelBufferPool_;
    // Stocked destinations that wait for the pool of their size.
    std::vector<std::shared_ptr<PixelBuffer>> stockedDestinations_;
};

} // namespace wexi
