#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Markup/MarkupBatch.hpp"
#include "RecorderMacCore/Markup/MarkupFrameEmbedding.hpp"
#include "RecorderMacCore/Markup/MarkupRuntimeMetrics.hpp"
#include "RecorderMacCore/Writers/MP4WriterAppendOutcome.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wexi {

// The per-frame markup stage between a screen capture's frame intake and its MP4 writer: a
// frame is appended unchanged, dropped while a composition is in flight, or composited with the
// recording's live markup first. Everything but metricsExport()'s answer runs on the capture
// queue.
class CaptureFrameProcessing {
public:
    // Writes one frame. `visibleRevision` is the scene revision whose markup the frame shows;
    // none when it shows no markup of the recorder's own (captured overlay, degraded frames).
    using AppendSample = std::function<MP4WriterAppendOutcome(
        const VideoFrame& frame, std::optional<std::int64_t> visibleRevision)>;
    using MarkupDegraded = std::function<void()>;

    virtual ~CaptureFrameProcessing() = default;

    // Both callbacks run on callbackQueue (the capture queue), possibly after the call.
    virtual void append(VideoFrame frame, AppendSample appendSample,
                        MarkupDegraded onMarkupDegraded,
                        const std::shared_ptr<SerialQueue>& callbackQueue) = 0;
    // Applies one batch to the scene and answers its revision; throws MarkupSceneError.
    virtual std::int64_t apply(const MarkupBatch& batch) = 0;
    // The revision an appended frame must show before a markup capture barrier asked now may
    // complete: the scene's revision while the recorder draws the markup itself; none while
    // frames go out as captured.
    virtual std::optional<std::int64_t> barrierRevision() const = 0;

    virtual bool compositionInFlight() const = 0;
    // Runs once the composition in flight has finished, in the order added; at once when none
    // is in flight.
    virtual void addDrainWaiter(std::function<void()> waiter) = 0;
    // Runs once a frame offered now would show the scene as it is: no composition in flight and
    // no drawing of the scene still to come. In the order added; at once when that holds already.
    virtual void addSceneReadyWaiter(std::function<void()> waiter) {
        addDrainWaiter(std::move(waiter));
    }

    // A new recording: empty scene, not degraded, native composition. No composition may be in
    // flight.
    virtual void reset() = 0;
    virtual void setEmbedding(MarkupFrameEmbedding embedding) = 0;
    // The recording's frames will be `width` × `height`: memory for compositing them may be made
    // ready now, off the capture queue, and handed over on callbackQueue. Changes nothing that
    // a frame or a batch sees. By default nothing is made.
    virtual void warmUp(int /*width*/, int /*height*/,
                        const std::shared_ptr<SerialQueue>& /*callbackQueue*/) {}

    // The recording's counters, shared with whoever else counts into them on the capture queue.
    virtual std::shared_ptr<MarkupRuntimeMetrics> metrics() const = 0;
    virtual void resetMetrics() = 0;
    // The recording's counters as they are now, with what exports them (to run off the queue).
    virtual std::function<void()> metricsExport() = 0;
};

} // namespace wexi
