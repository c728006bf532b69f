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
    // Lets go of the destination pool (pictures still out are freed as they come back) and of
    // destinations stocked for it.
    virtual void flushCaches() = 0;

    // A destination for compositions of `width` × `height`, made ahead of need with its memory
    // in place, on whichever thread may take the time; none by default. Throws std::bad_alloc.
    virtual std::shared_ptr<PixelBuffer> makeDestination(int /*width*/, int /*height*/) const {
        return nullptr;
    }
    // Takes in what makeDestination made: compositions of its size use it first. Where
    // startComposition runs.
    virtual void stockDestination(std::shared_ptr<PixelBuffer> /*destination*/) {}
};

} // namespace wexi
