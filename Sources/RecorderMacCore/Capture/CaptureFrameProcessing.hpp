#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "RecorderMacCore/Markup/MarkupBatch.hpp"
#include "RecorderMacCore/Markup/MarkupFrameEmbedding.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace wexi {

// The per-frame markup stage between a screen capture's frame intake and its MP4 writer: a
// frame is appended unchanged, dropped while a composition is in flight, or composited with the
// recording's live markup first. Everything but metricsExport()'s answer runs on the capture
// queue.
class CaptureFrameProcessing {
public:
    using AppendSample = std::function<MP4WriterAppendOutcome(const VideoFrame& frame)>;
    using MarkupDegraded = std::function<void()>;

    virtual ~CaptureFrameProcessing() = default;

    // Both callbacks run on callbackQueue (the capture queue), possibly after the call.
    virtual void append(VideoFrame frame, AppendSample appendSample,
                        MarkupDegraded onMarkupDegraded,
                        const std::shared_ptr<SerialQueue>& callbackQueue) = 0;
    // Applies one batch to the scene and answers its revision; throws MarkupSceneError.
    virtual std::int64_t apply(const MarkupBatch& batch) = 0;
    // How long a batch waited for the capture queue and how long it ran there.
    virtual void recordMarkupApplyTiming(std::uint64_t queueWaitNanoseconds,
                                         std::uint64_t executionNanoseconds) = 0;

    virtual bool compositionInFlight() const = 0;
    // Runs once the composition in flight has finished, in the order added.
    virtual void addDrainWaiter(std::function<void()> waiter) = 0;

    // A new recording: empty scene, not degraded, native composition. No composition may be in
    // flight.
    virtual void reset() = 0;
    virtual void setEmbedding(MarkupFrameEmbedding embedding) = 0;
    virtual void resetMetrics() = 0;
    // The recording's counters as they are now, with what exports them (to run off the queue).
    virtual std::function<void()> metricsExport() = 0;
};

// The stage of a machine that cannot composite: every frame goes out unchanged and markup is
// refused.
class PlainFrameProcessor final : public CaptureFrameProcessing {
public:
    void append(VideoFrame frame, AppendSample appendSample, MarkupDegraded onMarkupDegraded,
                const std::shared_ptr<SerialQueue>& callbackQueue) override;
    std::int64_t apply(const MarkupBatch& batch) override;
    void recordMarkupApplyTiming(std::uint64_t, std::uint64_t) override {}
    bool compositionInFlight() const override { return false; }
    void addDrainWaiter(std::function<void()> waiter) override;
    void reset() override {}
    void setEmbedding(MarkupFrameEmbedding) override {}
    void resetMetrics() override {}
    std::function<void()> metricsExport() override { return {}; }
};

} // namespace wexi
