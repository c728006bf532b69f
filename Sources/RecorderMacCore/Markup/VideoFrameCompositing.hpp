#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "RecorderMacCore/Markup/CompositionAttemptTiming.hpp"
#include "RecorderMacCore/Markup/MarkupRenderedSurface.hpp"

#include <memory>

namespace wexi {

// A composition that has been started and not yet collected.
class VideoFrameComposition {
public:
    virtual ~VideoFrameComposition() = default;
    // Blocks until the composed frame is ready and returns it: the source's timing and
    // attachments over a BGRA picture. Called once. Throws VideoFrameCompositorError.
    virtual VideoFrame waitForCompletion() = 0;
};

// What the frame processor needs of a compositor.
class VideoFrameCompositing {
public:
    virtual ~VideoFrameCompositing() = default;

    // Starts laying `overlay` over `sampleBuffer`; the work runs while the caller goes on. With a
    // timing, its stages are measured. Throws VideoFrameCompositorError.
    virtual std::unique_ptr<VideoFrameComposition>
    startComposition(const VideoFrame& sampleBuffer,
                     std::shared_ptr<const MarkupRenderedSurface> overlay,
                     std::shared_ptr<CompositionAttemptTiming> timing) = 0;
    // Lets go of the destination pool (pictures still out are freed as they come back).
    virtual void flushCaches() = 0;
};

} // namespace wexi
