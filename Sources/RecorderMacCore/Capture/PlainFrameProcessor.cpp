/*
 * Passes each frame straight to the append callback before returning, so a drain waiter can run at
 * once; with no scene to draw on, applying markup throws.
 */
#include "RecorderMacCore/Capture/CaptureFrameProcessing.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"

namespace wexi {

void PlainFrameProcessor::append(VideoFrame frame, AppendSample appendSample, MarkupDegraded,
                                 const std::shared_ptr<SerialQueue>&) {
    appendSample(frame);
}

std::int64_t PlainFrameProcessor::apply(const MarkupBatch&) {
    throw MarkupSceneError(MarkupSceneError::Kind::unavailable);
}

void PlainFrameProcessor::addDrainWaiter(std::function<void()> waiter) {
    // Nothing is ever in flight.
    waiter();
}

} // namespace wexi
