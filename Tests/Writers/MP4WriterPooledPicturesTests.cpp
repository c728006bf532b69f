#include "Platform/Base/PixelBufferPool.hpp"
#include "RecorderMacCore/Markup/VideoFrameCompositor.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"
#include "Support/MediaTestSupport.hpp"

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>

#include <gtest/gtest.h>

namespace wexi {
namespace {

constexpr int width = 160;
constexpr int height = 120;

// Holds the encoder before chosen frames until the producer has filled the writer's queue, so
// the writer is made to keep as many pictures as it will.
class EncoderStall {
public:
    explicit EncoderStall(int every) : every_(every) {}

    // The writer's hook, on its encoder thread.
    void beforeEncodingFrame() {
        std::unique_lock lock(mutex_);
        if (++frames_ % every_ != 0)
            return;
        stalled_ = true;
        wake_.notify_all();
        wake_.wait(lock, [&] { return released_ || done_; });
        stalled_ = released_ = false;
    }
    // The producer saw back-pressure: the queue is full.
    void queueFull() {
        std::lock_guard lock(mutex_);
        if (stalled_) {
            released_ = true;
            wake_.notify_all();
        }
    }
    // Returns once the encoder has taken a frame and is held before it.
    void waitUntilStalled() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stalled_ || done_; });
    }
    void finish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        wake_.notify_all();
    }

    // Lets the encoder go when a test ends early, before the writer waits for it.
    struct Release {
        EncoderStall& stall;
        ~Release() { stall.finish(); }
    };

private:
    const int every_;
    std::mutex mutex_;
    std::condition_variable wake_;
    int frames_ = 0;
    bool stalled_ = false;
    bool released_ = false;
    bool done_ = false;
};

class MP4WriterPooledPicturesTest : public ::testing::Test {
protected:
    testing_support::TemporaryFolder directory{"media"};
    std::filesystem::path url() const { return directory / "raw-video.mp4"; }

    static MediaTime frameTime(int index) { return MediaTime::make(index, 30); }
};

TEST_F(MP4WriterPooledPicturesTest, TheWriterKeepsAtMostOnePictureOfAProducersPool) {
    EncoderStall stall(1);
    MP4WriterOptions options;
    options.beforeEncodingFrame = [&] { stall.beforeEncodingFrame(); };
    MP4Writer writer(url(), PixelSize{width, height}, std::nullopt, std::nullopt, options);
    const EncoderStall::Release release{stall};
    ASSERT_TRUE(writer.start(frameTime(0)));

    PixelBufferPool pool({PixelFormat::bgra, width, height});
    std::vector<int> greys;
    for (int i = 0;; ++i) {
        std::shared_ptr<PixelBuffer> picture = pool.createPixelBuffer(3);
        ASSERT_NE(picture, nullptr) << "the pool ran dry at frame " << i;
        // Each frame one grey, so a copy taken too late would show the next frame's.
        const int grey = 20 + i * 20;
        for (int y = 0; y < height; ++y)
            std::fill_n(picture->plane(0) + y * picture->stride(0), width * 4, grey);
        const auto outcome = writer.appendVideo({picture, frameTime(i), MediaTime::make(1, 30)});
        picture.reset();
        if (outcome.kind() == MP4WriterAppendOutcome::Kind::backpressure)
            break;
        ASSERT_EQ(outcome.kind(), MP4WriterAppendOutcome::Kind::appended);
        greys.push_back(grey);
        EXPECT_LE(pool.buffersInUse(), 1u) << "after frame " << i;
        // The first frame leaves the queue before the rest fill it, however fast they come.
        if (i == 0)
            stall.waitUntilStalled();
    }
    EXPECT_EQ(greys.size(), options.videoQueueCapacity + 1);
    stall.finish();
    writer.finish();
    EXPECT_EQ(pool.buffersInUse(), 0u);

    // Every frame shows its own grey.
    const auto raw = directory / "frames.gray";
    const auto decoded =
        testing::runCommand({"ffmpeg", "-v", "error", "-nostdin", "-i", url().string(), "-f",
                             "rawvideo", "-pix_fmt", "gray", raw.string()});
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    std::ifstream file(raw, std::ios::binary);
    const std::vector<unsigned char> luma((std::istreambuf_iterator<char>(file)), {});
    ASSERT_EQ(luma.size(), greys.size() * width * height);
    for (std::size_t frame = 0; frame < greys.size(); ++frame) {
        const auto begin = luma.begin() + static_cast<std::ptrdiff_t>(frame * width * height);
        const double mean = std::accumulate(begin, begin + width * height, 0.0) / (width * height);
        // ffmpeg hands grey out in full range again.
        EXPECT_NEAR(mean, greys[frame], 3) << "frame " << frame;
    }
}

TEST_F(MP4WriterPooledPicturesTest, AThousandComposedFramesNeverExhaustAPoolOfThree) {
    EncoderStall stall(100);
    MP4WriterOptions options;
    options.beforeEncodingFrame = [&] { stall.beforeEncodingFrame(); };
    MP4Writer writer(url(), PixelSize{width, height}, std::nullopt, std::nullopt, options);
    const EncoderStall::Release release{stall};
    const auto metrics = std::make_shared<MarkupRuntimeMetrics>();
    VideoFrameCompositor compositor(3, metrics);
    std::vector<std::uint8_t> dot(static_cast<std::size_t>(width) * height * 4);
    std::fill_n(dot.begin() + (60 * width + 80) * 4, 4, 255);
    const auto overlay = std::make_shared<const MarkupRenderedSurface>(width, height, dot);
    const auto screen = testing::testPicture(width, height, 1);
    ASSERT_TRUE(writer.start(frameTime(0)));

    int appended = 0;
    int dropped = 0;
    for (int i = 0; i < 1000; ++i) {
        VideoFrame frame{screen, frameTime(i), MediaTime::make(1, 30)};
        VideoFrame composed;
        try {
            composed = compositor.startComposition(frame, overlay, nullptr)->waitForCompletion();
        } catch (const VideoFrameCompositorError& error) {
            FAIL() << "frame " << i << ": " << error.what();
        }
        const auto outcome = writer.appendVideo(composed);
        if (outcome.kind() == MP4WriterAppendOutcome::Kind::backpressure) {
            // A recording drops the frame and goes on.
            ++dropped;
            stall.queueFull();
            continue;
        }
        ASSERT_EQ(outcome.kind(), MP4WriterAppendOutcome::Kind::appended) << "frame " << i;
        ++appended;
    }
    stall.finish();
    writer.finish();
    EXPECT_EQ(metrics->pixelBufferPoolExhaustionCount, 0);
    EXPECT_EQ(metrics->pixelBufferPoolCreationCount, 1);
    EXPECT_EQ(metrics->pixelBufferAllocationCount, 1000);
    // The stalls filled the queue each time.
    EXPECT_GE(dropped, 9);
    EXPECT_EQ(testing::probePackets(url(), "v:0").size(), static_cast<std::size_t>(appended));
}

} // namespace
} // namespace wexi
