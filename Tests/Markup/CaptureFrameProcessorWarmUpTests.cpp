#include "Markup/MarkupTestSupport.hpp"
#include "RecorderMacCore/Markup/CaptureFrameProcessor.hpp"
#include "RecorderMacCore/Markup/VideoFrameCompositor.hpp"
#include "RecorderMacCore/Markup/VideoFrameRenderTask.hpp"

#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace markup_testing;
using Outcome = MP4WriterAppendOutcome;

// Stands in front of a compositor to see the destinations made ahead of need: how many were
// asked for and of what size, which were taken in, and (when gated) holding each one back until
// the test lets it go.
class WarmUpWatcher final : public VideoFrameCompositing {
public:
    explicit WarmUpWatcher(std::shared_ptr<VideoFrameCompositing> inner)
        : inner_(std::move(inner)) {}

    bool gated = false;

    std::unique_ptr<VideoFrameComposition>
    startComposition(const VideoFrame& sampleBuffer,
                     std::shared_ptr<const MarkupRenderedSurface> overlay,
                     std::shared_ptr<CompositionAttemptTiming> timing) override {
        return inner_->startComposition(sampleBuffer, std::move(overlay), std::move(timing));
    }
    void flushCaches() override { inner_->flushCaches(); }

    std::shared_ptr<PixelBuffer> makeDestination(int width, int height) const override {
        std::unique_lock lock(mutex_);
        const int index = ++made_;
        sizes_.emplace_back(width, height);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !gated || let_ >= index; });
        lock.unlock();
        return inner_->makeDestination(width, height);
    }
    void stockDestination(std::shared_ptr<PixelBuffer> destination) override {
        {
            std::lock_guard lock(mutex_);
            stocked_.push_back(destination.get());
            changed_.notify_all();
        }
        inner_->stockDestination(std::move(destination));
    }

    // Waits until the `count`th destination has been asked for.
    void waitUntilAskedFor(int count) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return made_ >= count; });
    }
    // Waits until `count` destinations have been taken in.
    void waitUntilStocked(std::size_t count) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stocked_.size() >= count; });
    }
    // Lets destinations up to the `count`th be made.
    void letThrough(int count) {
        std::lock_guard lock(mutex_);
        let_ = count;
        changed_.notify_all();
    }

    int askedFor() const {
        std::lock_guard lock(mutex_);
        return made_;
    }
    std::vector<std::pair<int, int>> sizes() const {
        std::lock_guard lock(mutex_);
        return sizes_;
    }
    std::vector<const PixelBuffer*> stocked() const {
        std::lock_guard lock(mutex_);
        return stocked_;
    }

private:
    std::shared_ptr<VideoFrameCompositing> inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int made_ = 0;
    int let_ = 0;
    mutable std::vector<std::pair<int, int>> sizes_;
    std::vector<const PixelBuffer*> stocked_;
};

class CaptureFrameProcessorWarmUpTest : public ::testing::Test {
public:
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.capture");
    std::shared_ptr<MarkupRuntimeMetrics> metrics = std::make_shared<MarkupRuntimeMetrics>();
    std::shared_ptr<WarmUpWatcher> watcher =
        std::make_shared<WarmUpWatcher>(std::make_shared<VideoFrameCompositor>(3, metrics));
    std::shared_ptr<CaptureFrameProcessor> processor = CaptureFrameProcessor::create(
        watcher, metrics, [] { return std::uint64_t{1}; },
        MarkupRuntimeMetricsExporter(std::nullopt));

    // Capture queue only.
    std::vector<VideoFrame> written;

    ~CaptureFrameProcessorWarmUpTest() override {
        // The warm-up must not stay held when the processor goes.
        watcher->letThrough(1'000);
    }

    void offer(VideoFrame frame) {
        queue->sync([&] {
            processor->append(
                std::move(frame),
                [this](const VideoFrame& appended, std::optional<std::int64_t>) {
                    written.push_back(appended);
                    return Outcome::appended(appended.presentationTime);
                },
                [] {}, queue);
        });
    }
    void drain() {
        std::promise<void> done;
        queue->sync([&] { processor->addDrainWaiter([&] { done.set_value(); }); });
        done.get_future().wait();
    }
    // Runs what the capture queue has been given so far.
    void settle() {
        queue->sync([] {});
    }
    // Returns once the scene has been drawn as it is.
    void waitUntilDrawn() {
        std::promise<void> done;
        queue->sync([&] { processor->addSceneReadyWaiter([&] { done.set_value(); }); });
        done.get_future().wait();
    }
};

TEST_F(CaptureFrameProcessorWarmUpTest, MemoryIsMadeReadyOncePerRecordingAndNeverForAnEndedOne) {
    watcher->gated = true;

    // Frames written as they are need no memory of the processor.
    queue->sync([&] {
        processor->setEmbedding(MarkupFrameEmbedding::capturedOverlay);
        processor->warmUp(160, 90, queue);
    });
    offer(frameAt(0));
    queue->sync([&] {
        processor->reset();
        processor->setEmbedding(MarkupFrameEmbedding::nativeComposition);
    });

    // Asked for at installation, for the size the frames will have; frames of that size then
    // start nothing more.
    queue->sync([&] { processor->warmUp(160, 90, queue); });
    offer(frameAt(1, 160, 90));
    offer(frameAt(2, 160, 90));
    watcher->letThrough(2);
    watcher->waitUntilStocked(2);
    offer(frameAt(3, 160, 90));
    settle();
    EXPECT_EQ(watcher->sizes(), (std::vector<std::pair<int, int>>{{160, 90}, {160, 90}}));

    // A recording that ends while its memory is being made does not leave it to the next.
    queue->sync([&] { processor->reset(); });
    offer(frameAt(4));
    watcher->waitUntilAskedFor(3);
    queue->sync([&] { processor->reset(); });
    watcher->letThrough(3);
    // The fourth is asked for after the third was handed back to the capture queue.
    watcher->waitUntilAskedFor(4);
    settle();
    EXPECT_EQ(watcher->stocked().size(), 2u);
    watcher->letThrough(4);

    // The next recording makes its own, from its first frame when not asked before.
    offer(frameAt(5));
    watcher->letThrough(6);
    watcher->waitUntilStocked(4);
    EXPECT_EQ(watcher->askedFor(), 6);
    EXPECT_EQ(watcher->sizes().back(), (std::pair<int, int>{frameWidth, frameHeight}));
}

TEST_F(CaptureFrameProcessorWarmUpTest, CompositionsUseTheReadyMemoryAndComposeAsWithout) {
    offer(frameAt(0));
    watcher->waitUntilStocked(2);
    const std::vector<const PixelBuffer*> stocked = watcher->stocked();
    ASSERT_EQ(stocked.size(), 2u);

    const MarkupBatch batch = strokeBatch("b1", 0, 1, "s1", 1);
    queue->sync([&] { processor->apply(batch); });
    waitUntilDrawn();
    const VideoFrame source = frameAt(1);
    offer(source);
    drain();
    ASSERT_EQ(written.size(), 2u);
    const VideoFrame& composed = written.back();
    EXPECT_TRUE(composed.pixels.get() == stocked[0] || composed.pixels.get() == stocked[1]);

    // What a renderer and a blend with nothing made ahead give for the same frame.
    MarkupScene scene;
    scene.apply(batch);
    MarkupRenderer renderer;
    const auto expected = PixelBuffer::make(PixelFormat::bgra, frameWidth, frameHeight);
    VideoFrameRenderTask(source.pixels,
                         renderer.render(scene.snapshot(), frameWidth, frameHeight, nullptr),
                         expected)
        .run();
    for (int y = 0; y < frameHeight; ++y) {
        ASSERT_EQ(
            std::memcmp(composed.pixels->plane(0) +
                            static_cast<std::ptrdiff_t>(y) * composed.pixels->stride(0),
                        expected->plane(0) + static_cast<std::ptrdiff_t>(y) * expected->stride(0),
                        static_cast<std::size_t>(frameWidth) * 4),
            0)
            << "row " << y;
    }
    // The drawing shows: the block's centre is red (B, G, R in memory).
    const std::uint8_t* centre =
        composed.pixels->plane(0) +
        static_cast<std::ptrdiff_t>(blockTop + blockSize / 2) * composed.pixels->stride(0) +
        (blockLeft(1) + blockSize / 2) * 4;
    EXPECT_EQ((std::vector<int>{centre[0], centre[1], centre[2]}), (std::vector<int>{0, 0, 255}));
}

} // namespace
} // namespace wexi
