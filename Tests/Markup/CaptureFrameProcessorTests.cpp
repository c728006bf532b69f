#include "Markup/MarkupTestSupport.hpp"
#include "RecorderMacCore/Markup/CaptureAppendBarrier.hpp"
#include "RecorderMacCore/Markup/CaptureFrameProcessor.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "RecorderMacCore/Markup/VideoFrameCompositorError.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace markup_testing;
using Outcome = MP4WriterAppendOutcome;

// A compositor whose compositions the test controls: they may be held until released, fail at
// their start or at their end, and yield a frame whose picture says it was composed.
class ScriptedCompositor final : public VideoFrameCompositing {
public:
    enum class Failure { none, atStart, atWait };

    Failure failure = Failure::none;
    bool holdCompositions = false;
    std::atomic<int> starts{0};
    std::atomic<int> flushes{0};
    const std::shared_ptr<const PixelBuffer> composedPicture =
        PixelBuffer::make(PixelFormat::bgra, frameWidth, frameHeight);

    std::unique_ptr<VideoFrameComposition>
    startComposition(const VideoFrame& sampleBuffer, std::shared_ptr<const MarkupRenderedSurface>,
                     std::shared_ptr<CompositionAttemptTiming>) override {
        const int index = ++starts;
        if (failure == Failure::atStart)
            throw VideoFrameCompositorError(VideoFrameCompositorError::Kind::poolExhausted);
        return std::make_unique<Pending>(*this, sampleBuffer, index);
    }
    void flushCaches() override { ++flushes; }

    // Lets the held compositions up to the given start count finish.
    void releaseThrough(int index) {
        std::lock_guard lock(mutex_);
        released_ = index;
        changed_.notify_all();
    }

private:
    class Pending final : public VideoFrameComposition {
    public:
        Pending(ScriptedCompositor& owner, VideoFrame source, int index)
            : owner_(owner), source_(std::move(source)), index_(index) {}
        VideoFrame waitForCompletion() override {
            if (owner_.holdCompositions) {
                std::unique_lock lock(owner_.mutex_);
                owner_.changed_.wait(lock, [&] { return owner_.released_ >= index_; });
            }
            if (owner_.failure == Failure::atWait)
                throw VideoFrameCompositorError(VideoFrameCompositorError::Kind::renderFailed);
            VideoFrame composed = source_;
            composed.pixels = owner_.composedPicture;
            return composed;
        }

    private:
        ScriptedCompositor& owner_;
        VideoFrame source_;
        int index_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    int released_ = 0;
};

// What the writer was offered, in order.
struct Written {
    MediaTime presentationTime;
    bool composed = false;
    std::optional<std::int64_t> visibleRevision;
};

// A queue whose work the test can hold up: what is queued behind a gate waits until the gate
// is opened.
class GatedQueue {
public:
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.drawing");

    ~GatedQueue() { open(); }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        queue->async([this] {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !closed_; });
        });
    }
    void open() {
        std::lock_guard lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
};

class CaptureFrameProcessorTest : public ::testing::Test {
public:
    GatedQueue drawing;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.capture");
    std::shared_ptr<MarkupRuntimeMetrics> metrics = std::make_shared<MarkupRuntimeMetrics>();
    std::shared_ptr<ScriptedCompositor> compositor = std::make_shared<ScriptedCompositor>();
    std::atomic<std::uint64_t> clockReading{1'000'000};
    std::shared_ptr<CaptureFrameProcessor> processor = makeProcessor(compositor);

    // Capture queue only.
    std::vector<Written> written;
    std::deque<Outcome> scriptedOutcomes;
    int degradedReports = 0;
    std::shared_ptr<CaptureAppendBarrier> barrier;

    // As a recording's installation does: the frames' size is known from the start.
    CaptureFrameProcessorTest() { install(); }

    ~CaptureFrameProcessorTest() override {
        // Nothing may stay held when the fixture goes.
        compositor->releaseThrough(1'000'000);
        drawing.open();
    }

    std::shared_ptr<CaptureFrameProcessor>
    makeProcessor(std::shared_ptr<VideoFrameCompositing> withCompositor) {
        return CaptureFrameProcessor::create(
            std::move(withCompositor), metrics, [this] { return clockReading += 1'000; },
            MarkupRuntimeMetricsExporter(std::nullopt), drawing.queue);
    }

    void install() {
        queue->sync([&] {
            processor->reset();
            processor->warmUp(frameWidth, frameHeight, queue);
        });
    }

    CaptureFrameProcessing::AppendSample appendSample() {
        return [this](const VideoFrame& frame, std::optional<std::int64_t> visibleRevision) {
            EXPECT_TRUE(queue->isCurrent());
            written.push_back(Written{frame.presentationTime,
                                      frame.pixels == compositor->composedPicture,
                                      visibleRevision});
            Outcome outcome = Outcome::appended(frame.presentationTime);
            if (!scriptedOutcomes.empty()) {
                outcome = scriptedOutcomes.front();
                scriptedOutcomes.pop_front();
            }
            if (barrier)
                barrier->record(outcome, visibleRevision);
            return outcome;
        };
    }

    void offer(VideoFrame frame) {
        queue->sync([&] {
            processor->append(
                std::move(frame), appendSample(), [this] { ++degradedReports; }, queue);
        });
    }
    void offer(int index) { offer(frameAt(index)); }

    std::int64_t apply(const MarkupBatch& batch) {
        return queue->sync([&] { return processor->apply(batch); });
    }
    std::optional<MarkupSceneError::Kind> applyError(const MarkupBatch& batch) {
        try {
            apply(batch);
        } catch (const MarkupSceneError& error) {
            return error.kind();
        }
        return std::nullopt;
    }

    // Returns once no composition is in flight and its frame has been offered to the writer.
    void drain() {
        std::promise<void> done;
        queue->sync([&] { processor->addDrainWaiter([&] { done.set_value(); }); });
        done.get_future().wait();
    }
    // Wires a barrier to the writer as the controller does; its time-outs are kept, never run.
    void useBarrier() {
        barrier = CaptureAppendBarrier::create(
            [this](std::chrono::nanoseconds, std::function<void()> action) {
                barrierTimeouts.push_back(std::move(action));
                return [] {};
            });
    }
    std::vector<std::function<void()>> barrierTimeouts;

    // Returns once the scene has been drawn as it is and no composition is in flight.
    void settle() {
        std::promise<void> done;
        queue->sync([&] { processor->addSceneReadyWaiter([&] { done.set_value(); }); });
        done.get_future().wait();
    }

    template <class Work>
    auto onQueue(Work work) {
        return queue->sync(std::move(work));
    }
};

TEST_F(CaptureFrameProcessorTest, ACapturedOverlayWritesEveryFrameUnchanged) {
    onQueue([&] { processor->setEmbedding(MarkupFrameEmbedding::capturedOverlay); });
    // The scene is held and versioned all the same, but never drawn.
    EXPECT_EQ(apply(strokeBatch("b1", 0, 1, "s1", 0)), 1);
    for (int index = 0; index < 3; ++index)
        offer(index);

    ASSERT_EQ(written.size(), 3u);
    for (const Written& frame : written) {
        EXPECT_FALSE(frame.composed);
        EXPECT_EQ(frame.visibleRevision, std::nullopt);
    }
    EXPECT_EQ(compositor->starts, 0);
    EXPECT_EQ(onQueue([&] { return processor->barrierRevision(); }), std::nullopt);
    const auto snapshot = metrics->snapshot();
    EXPECT_EQ(snapshot.receivedScreenFrameCount, 3);
    EXPECT_EQ(snapshot.writerAppendedCount, 3);
    EXPECT_EQ(snapshot.emptySceneDirectAppendCount, 0);
    EXPECT_EQ(snapshot.compositionStartCount, 0);
    // No frame shows markup of the recorder's own, so the revision is never seen.
    EXPECT_EQ(snapshot.revisionVisibilitySampleCount, 0);
    EXPECT_EQ(snapshot.pendingRevisionCount, 1);
}

TEST_F(CaptureFrameProcessorTest, AnEmptySceneGoesStraightToTheWriterAndCountsOnlyWrittenFrames) {
    scriptedOutcomes = {Outcome::appended(frameTime(0)), Outcome::backpressure(),
                        Outcome::failure(), Outcome::appended(frameTime(3))};
    for (int index = 0; index < 4; ++index)
        offer(index);
    // Drawn and cleared again: empty, at a later revision, which its frames show.
    apply(strokeBatch("b1", 0, 1, "s1", 0));
    EXPECT_EQ(apply(MarkupBatch{"b2", 1, 2, {MarkupOperation::Clear{}}}), 2);
    offer(4);

    ASSERT_EQ(written.size(), 5u);
    for (std::size_t index = 0; index < 4; ++index)
        EXPECT_EQ(written[index].visibleRevision, 0) << index;
    EXPECT_EQ(written[4].visibleRevision, 2);
    EXPECT_EQ(compositor->starts, 0);
    const auto snapshot = metrics->snapshot();
    EXPECT_EQ(snapshot.emptySceneDirectAppendCount, 3);
    EXPECT_EQ(snapshot.writerBackpressureCount, 1);
    EXPECT_EQ(snapshot.writerFailureCount, 1);
    // Both revisions show at once in the first frame after them.
    EXPECT_EQ(snapshot.revisionVisibilitySampleCount, 2);
    EXPECT_EQ(snapshot.maxRevisionVisibilityEncodedFrameDistance, 1);
    EXPECT_EQ(snapshot.pendingRevisionCount, 0);
}

TEST_F(CaptureFrameProcessorTest, FramesArrivingDuringACompositionAreDropped) {
    compositor->holdCompositions = true;
    apply(strokeBatch("b1", 0, 1, "s1", 0));
    settle();
    offer(0);
    EXPECT_TRUE(onQueue([&] { return processor->compositionInFlight(); }));
    offer(1);
    offer(2);
    EXPECT_TRUE(written.empty());

    compositor->releaseThrough(1);
    drain();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].composed);
    EXPECT_EQ(written[0].presentationTime, frameTime(0));
    EXPECT_EQ(written[0].visibleRevision, 1);

    // The next frame after the hand-back is composed again.
    offer(3);
    compositor->releaseThrough(2);
    drain();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].presentationTime, frameTime(3));
    EXPECT_TRUE(written[1].composed);

    const auto snapshot = metrics->snapshot();
    EXPECT_EQ(snapshot.receivedScreenFrameCount, 4);
    EXPECT_EQ(snapshot.inFlightDropCount, 2);
    EXPECT_EQ(snapshot.maxConsecutiveInFlightDropCount, 2);
    EXPECT_EQ(snapshot.maxInFlightDropBurstPresentationSpanNanoseconds, 66'666'667);
    EXPECT_EQ(snapshot.compositionStartCount, 2);
    EXPECT_EQ(snapshot.compositionCompletionCount, 2);
    EXPECT_EQ(snapshot.latestComposedRevision, 1);
    EXPECT_EQ(snapshot.maxRevisionVisibilityEncodedFrameDistance, 1);
    // Both found the scene drawn as it was.
    EXPECT_EQ(snapshot.compositionSurfaceCacheMissCount, 0);
    EXPECT_EQ(snapshot.compositionSurfaceCacheHitCount, 2);
    EXPECT_GT(snapshot.worstCompositionTotalDurationNanoseconds, 0);
}

// However long the drawing takes, frames go on being written, composited with the last bitmap
// drawn (or unchanged before the first) and saying so, so that no barrier is answered by a
// frame that does not show its batch; batches that come while the scene is drawn are drawn
// together after it.
TEST_F(CaptureFrameProcessorTest, FramesKeepComingWithTheLastBitmapWhileTheSceneIsDrawn) {
    useBarrier();
    std::optional<CaptureAppendBarrier::Result> answer;
    const auto waitForBatch = [&] {
        onQueue([&] {
            answer.reset();
            EXPECT_TRUE(barrier->waitForLaterAppend(std::chrono::milliseconds(250),
                                                    processor->barrierRevision(),
                                                    [&](auto result) { answer = result; }));
        });
    };
    bool sceneReady = false;
    const auto offerAndWrite = [&](int index) {
        offer(index);
        drain();
    };
    struct Step {
        const char* name;
        // Batches applied, frames offered meanwhile, while the drawing queue is held.
        std::vector<MarkupBatch> batches;
        std::vector<int> framesWhileDrawing;
        // What those frames show: composited or as captured, and the revision.
        bool composedWhileDrawing;
        std::int64_t revisionWhileDrawing;
        // What the first frame after the drawing shows.
        std::int64_t revisionDrawn;
    };
    const std::vector<Step> steps = {
        {"the first markup: nothing drawn yet",
         {strokeBatch("b1", 0, 1, "s1", 0)},
         {0, 1},
         false,
         0,
         1},
        {"more markup: the bitmap before it",
         {strokeBatch("b2", 1, 2, "s2", 1), strokeBatch("b3", 2, 3, "s3", 2)},
         {3, 4, 5},
         true,
         1,
         3},
    };
    int next = 6;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        drawing.close();
        for (const MarkupBatch& batch : step.batches)
            apply(batch);
        EXPECT_TRUE(onQueue([&] { return processor->drawing(); }));
        waitForBatch();
        sceneReady = false;
        onQueue([&] { processor->addSceneReadyWaiter([&] { sceneReady = true; }); });

        const std::size_t before = written.size();
        for (const int index : step.framesWhileDrawing)
            offerAndWrite(index);
        ASSERT_EQ(written.size(), before + step.framesWhileDrawing.size());
        for (std::size_t frame = before; frame < written.size(); ++frame) {
            EXPECT_EQ(written[frame].composed, step.composedWhileDrawing) << frame;
            EXPECT_EQ(written[frame].visibleRevision, step.revisionWhileDrawing) << frame;
        }
        EXPECT_FALSE(onQueue([&] { return answer.has_value() || sceneReady; }));

        drawing.open();
        settle();
        EXPECT_TRUE(onQueue([&] { return sceneReady; }));
        offerAndWrite(next++);
        EXPECT_TRUE(written.back().composed);
        EXPECT_EQ(written.back().visibleRevision, step.revisionDrawn);
        ASSERT_TRUE(onQueue([&] { return answer.has_value(); }));
        EXPECT_EQ(std::get<std::uint64_t>(*answer), written.size());
    }
    // Frames while the second drawing ran went with the first bitmap, not with its revision.
    const auto snapshot = metrics->snapshot();
    EXPECT_EQ(snapshot.compositionSurfaceCacheMissCount, 3);
    EXPECT_EQ(snapshot.inFlightDropCount, 0);
    EXPECT_EQ(snapshot.fallbackCount, 0);
}

TEST_F(CaptureFrameProcessorTest, ABatchDuringACompositionLeavesItsRevisionAlone) {
    compositor->holdCompositions = true;
    apply(strokeBatch("b1", 0, 1, "s1", 0));
    settle();
    offer(0);
    EXPECT_EQ(apply(strokeBatch("b2", 1, 2, "s2", 1)), 2);
    EXPECT_EQ(onQueue([&] { return processor->barrierRevision(); }), 2);
    compositor->releaseThrough(1);
    drain();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].visibleRevision, 1);
    EXPECT_EQ(metrics->latestComposedRevision, 1);
    EXPECT_EQ(metrics->pendingRevisions.size(), 1u);

    settle();
    offer(1);
    compositor->releaseThrough(2);
    drain();
    EXPECT_EQ(written.back().visibleRevision, 2);
    EXPECT_TRUE(metrics->pendingRevisions.empty());
}

TEST_F(CaptureFrameProcessorTest, DrainWaitersRunInOrderOnceTheComposedFrameIsWritten) {
    std::vector<std::string> log;
    onQueue([&] { processor->addDrainWaiter([&] { log.push_back("idle"); }); });
    EXPECT_EQ(log, std::vector<std::string>{"idle"});

    compositor->holdCompositions = true;
    apply(strokeBatch("b1", 0, 1, "s1", 0));
    settle();
    offer(0);
    onQueue([&] {
        for (const char* name : {"pause", "resume", "drain"})
            processor->addDrainWaiter([&, name] {
                log.push_back(std::string(name) + " after " + std::to_string(written.size()));
            });
    });
    EXPECT_EQ(log.size(), 1u);
    compositor->releaseThrough(1);
    drain();
    EXPECT_EQ(log, (std::vector<std::string>{"idle", "pause after 1", "resume after 1",
                                             "drain after 1"}));
}

TEST_F(CaptureFrameProcessorTest, AFailedCompositionWritesTheFrameUnchangedAndGivesUpOnMarkup) {
    struct Case {
        const char* name;
        std::function<void(CaptureFrameProcessorTest&)> arrange;
        std::function<VideoFrame()> frame;
        int attempts;
    };
    // Far larger than the renderer allows; never read, so its memory need not exist.
    alignas(64) static std::uint8_t nothing[64];
    const std::vector<Case> cases = {
        {"the drawing is refused", [](auto&) {},
         [] {
             VideoFrame frame = frameAt(0);
             frame.pixels = PixelBuffer::wrapBGRA(8192, 8193, 8192 * 4, nothing, nullptr);
             return frame;
         },
         1},
        {"the composition cannot start",
         [](auto& test) { test.compositor->failure = ScriptedCompositor::Failure::atStart; },
         [] { return frameAt(0); }, 1},
        {"the composition fails",
         [](auto& test) { test.compositor->failure = ScriptedCompositor::Failure::atWait; },
         [] { return frameAt(0); }, 1},
        {"the frame has no picture", [](auto&) {},
         [] {
             VideoFrame frame = frameAt(0);
             frame.pixels = nullptr;
             return frame;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        metrics->reset();
        written.clear();
        degradedReports = 0;
        compositor->failure = ScriptedCompositor::Failure::none;
        install();
        const int flushesBefore = compositor->flushes;
        c.arrange(*this);

        apply(strokeBatch("b1", 0, 1, "s1", 0));
        settle();
        offer(c.frame());
        drain();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_FALSE(written[0].composed);
        EXPECT_EQ(written[0].visibleRevision, std::nullopt);
        EXPECT_EQ(degradedReports, 1);
        EXPECT_EQ(metrics->fallbackCount, 1);
        EXPECT_EQ(metrics->compositionStartCount, c.attempts);
        EXPECT_EQ(metrics->compositionCompletionCount, c.attempts);
        EXPECT_EQ(metrics->latestComposedRevision, 0);
        EXPECT_EQ(compositor->flushes, flushesBefore + 1);
        // The markup is gone and no more is taken.
        EXPECT_TRUE(onQueue([&] { return processor->degraded(); }));
        EXPECT_EQ(onQueue([&] { return processor->scene().snapshot().revision; }), 0);
        EXPECT_EQ(applyError(strokeBatch("b2", 1, 2, "s2", 1)),
                  MarkupSceneError::Kind::unavailable);

        // Later frames go out unchanged, and nothing is reported again.
        compositor->failure = ScriptedCompositor::Failure::none;
        offer(1);
        offer(2);
        EXPECT_EQ(written.size(), 3u);
        EXPECT_EQ(degradedReports, 1);
        EXPECT_EQ(metrics->fallbackCount, 1);
        EXPECT_EQ(metrics->emptySceneDirectAppendCount, 2);
    }

    // A new recording takes markup again.
    onQueue([&] { processor->reset(); });
    EXPECT_FALSE(onQueue([&] { return processor->degraded(); }));
    EXPECT_EQ(apply(strokeBatch("b1", 0, 1, "s1", 0)), 1);
}

TEST_F(CaptureFrameProcessorTest, WithoutACompositorMarkupIsRefusedAndFramesGoOutUnchanged) {
    processor = makeProcessor(nullptr);
    for (const auto embedding :
         {MarkupFrameEmbedding::nativeComposition, MarkupFrameEmbedding::capturedOverlay}) {
        onQueue([&] { processor->setEmbedding(embedding); });
        EXPECT_EQ(applyError(strokeBatch("b1", 0, 1, "s1", 0)),
                  MarkupSceneError::Kind::unavailable);
    }
    onQueue([&] { processor->reset(); });
    offer(0);
    offer(1);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].visibleRevision, 0);
    EXPECT_EQ(metrics->emptySceneDirectAppendCount, 2);
    EXPECT_EQ(metrics->fallbackCount, 0);
    EXPECT_EQ(degradedReports, 0);
}

TEST_F(CaptureFrameProcessorTest, SceneErrorsComeBackAndChangeNothing) {
    EXPECT_EQ(apply(strokeBatch("b1", 0, 1, "s1", 0)), 1);
    // The same batch again answers the revision it gave and counts nothing.
    EXPECT_EQ(apply(strokeBatch("b1", 0, 1, "s1", 0)), 1);
    EXPECT_EQ(applyError(strokeBatch("b2", 0, 2, "s2", 1)),
              MarkupSceneError::Kind::revisionConflict);
    EXPECT_EQ(metrics->latestAppliedRevision, 1);
    ASSERT_EQ(metrics->pendingRevisions.size(), 1u);
    EXPECT_EQ(onQueue([&] { return processor->scene().snapshot().actions.size(); }), 1u);
}

TEST_F(CaptureFrameProcessorTest, AResetWithACompositionInFlightIsRefused) {
    compositor->holdCompositions = true;
    onQueue([&] { processor->setEmbedding(MarkupFrameEmbedding::nativeComposition); });
    apply(strokeBatch("b1", 0, 1, "s1", 0));
    settle();
    offer(0);
    EXPECT_THROW(onQueue([&] { processor->reset(); }), std::logic_error);
    EXPECT_EQ(onQueue([&] { return processor->scene().snapshot().revision; }), 1);

    compositor->releaseThrough(1);
    drain();
    onQueue([&] {
        processor->setEmbedding(MarkupFrameEmbedding::capturedOverlay);
        processor->reset();
    });
    EXPECT_EQ(onQueue([&] { return processor->scene().snapshot().revision; }), 0);
    EXPECT_EQ(onQueue([&] { return processor->embedding(); }),
              MarkupFrameEmbedding::nativeComposition);
}

TEST_F(CaptureFrameProcessorTest, ACompositionFinishingAfterTheProcessorWentIsDropped) {
    compositor->holdCompositions = true;
    apply(strokeBatch("b1", 0, 1, "s1", 0));
    settle();
    offer(0);
    // Going on the capture queue, the hand-back can only run after the processor has gone.
    onQueue([&] {
        compositor->releaseThrough(1);
        processor.reset();
    });
    onQueue([] {});
    EXPECT_TRUE(written.empty());
}

// With the barrier wired as the controller wires it: a barrier asked after a batch waits for
// a frame that shows that batch, not merely the next frame written.
TEST_F(CaptureFrameProcessorTest, ABarrierWaitsForAFrameShowingTheLatestBatch) {
    useBarrier();
    std::optional<CaptureAppendBarrier::Result> answer;
    compositor->holdCompositions = true;
    apply(strokeBatch("b1", 0, 1, "s1", 0));
    settle();
    offer(0);
    apply(strokeBatch("b2", 1, 2, "s2", 1));
    onQueue([&] {
        EXPECT_TRUE(barrier->waitForLaterAppend(std::chrono::milliseconds(250),
                                                processor->barrierRevision(),
                                                [&](auto result) { answer = result; }));
    });
    // The frame in flight was composed before the batch.
    compositor->releaseThrough(1);
    drain();
    EXPECT_EQ(written.size(), 1u);
    EXPECT_FALSE(onQueue([&] { return answer.has_value(); }));

    settle();
    offer(1);
    compositor->releaseThrough(2);
    drain();
    ASSERT_TRUE(onQueue([&] { return answer.has_value(); }));
    EXPECT_EQ(std::get<std::uint64_t>(*answer), 2u);
}

} // namespace
} // namespace wexi
