// The frame processor with the real compositor and a real MP4 writer: what reaches the file.
#include "Markup/MarkupTestSupport.hpp"
#include "RecorderMacCore/Markup/CaptureFrameProcessor.hpp"
#include "RecorderMacCore/Markup/VideoFrameCompositor.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"
#include "Support/MediaTestSupport.hpp"

#include <cmath>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace markup_testing;

// Every frame of the file with its presentation time in seconds.
struct DecodedVideo {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<double> times;
};

DecodedVideo decode(const std::filesystem::path& file, const std::filesystem::path& scratch) {
    DecodedVideo video;
    video.frames = decodeRGBFrames(file, scratch);
    // No B-frames: packets come in presentation order.
    for (const auto& packet : testing::probePackets(file, "v:0")) {
        const auto& time = packet["pts_time"];
        video.times.push_back(time.is_string() ? std::stod(time.get<std::string>())
                                               : time.get<double>());
    }
    return video;
}

class CaptureFrameProcessorRecordingTest : public ::testing::Test {
protected:
    testing_support::TemporaryFolder directory{"media"};
    std::filesystem::path url = directory / "raw-video.mp4";
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.capture");
    std::shared_ptr<MarkupRuntimeMetrics> metrics = std::make_shared<MarkupRuntimeMetrics>();
    std::shared_ptr<CaptureFrameProcessor> processor = CaptureFrameProcessor::create(
        std::make_shared<VideoFrameCompositor>(3, metrics), metrics, systemMonotonicClock(),
        MarkupRuntimeMetricsExporter(std::nullopt));
    std::unique_ptr<MP4Writer> writer;

    void SetUp() override {
        MP4WriterOptions options;
        options.encoderThreads = 1;
        // Frames come faster than real time here; none may be refused for room.
        options.videoQueueCapacity = 10'000;
        writer = std::make_unique<MP4Writer>(url, PixelSize{frameWidth, frameHeight}, std::nullopt,
                                             std::nullopt, options);
        ASSERT_TRUE(writer->start(frameTime(0)));
    }

    // Queues the frame behind everything queued so far, as the stream's handler does.
    void offer(int index) {
        queue->async([this, index] {
            processor->append(
                frameAt(index),
                [this](const VideoFrame& frame, std::optional<std::int64_t>) {
                    return writer->appendVideo(frame);
                },
                [] { ADD_FAILURE() << "markup degraded"; }, queue);
        });
    }
    // Applied between the frames queued before and after it, as the executor applies it; the
    // frames queued after it wait until it is drawn (which, left to itself, runs beside them).
    void apply(MarkupBatch batch) {
        queue->async([this, batch = std::move(batch)] {
            EXPECT_NO_THROW(processor->apply(batch)) << batch.batchId;
        });
        std::promise<void> drawn;
        queue->async([&] { processor->addSceneReadyWaiter([&] { drawn.set_value(); }); });
        drawn.get_future().wait();
    }
    void drain() {
        std::promise<void> done;
        queue->async([&] { processor->addDrainWaiter([&] { done.set_value(); }); });
        done.get_future().wait();
    }
};

TEST_F(CaptureFrameProcessorRecordingTest, MarkupShowsFromTheFirstFrameQueuedOnceItsBatchIsDrawn) {
    // Block k is added after frame addedAfter[k]; block 3 is taken back after frame 49.
    const std::vector<int> addedAfter = {9, 19, 29, 39};
    constexpr int undoneAfter = 49;
    constexpr int frameCount = 60;
    std::int64_t revision = 0;
    for (int index = 0; index < frameCount; ++index) {
        offer(index);
        for (std::size_t block = 0; block < addedAfter.size(); ++block) {
            if (addedAfter[block] == index) {
                apply(strokeBatch("b" + std::to_string(block), revision, revision + 1,
                                  "block" + std::to_string(block), static_cast<int>(block)));
                ++revision;
            }
        }
        if (index == undoneAfter) {
            apply(MarkupBatch{"undo", revision, revision + 1, {MarkupOperation::Undo{}}});
            ++revision;
        }
        // Now and then the composition in flight is let finish, so that frames after every
        // batch reach the file; in between, frames meet a composition in flight and drop.
        if (index % 3 == 2)
            drain();
    }
    drain();
    queue->sync([] {});
    writer->finish();

    const DecodedVideo video = decode(url, directory.path());
    ASSERT_EQ(video.frames.size(), video.times.size());
    ASSERT_EQ(static_cast<std::int64_t>(video.frames.size()), metrics->writerAppendedCount);
    std::set<int> blocksSeen;
    int previousIndex = -1;
    for (std::size_t frame = 0; frame < video.frames.size(); ++frame) {
        const int index = static_cast<int>(std::lround(video.times[frame] * 30));
        ASSERT_GT(index, previousIndex);
        previousIndex = index;
        for (std::size_t block = 0; block < addedAfter.size(); ++block) {
            const bool expected = index > addedAfter[block] && !(block == 3 && index > undoneAfter);
            const RGB probe = blockCentre(video.frames[frame], static_cast<int>(block));
            if (expected) {
                EXPECT_TRUE(isRed(probe)) << "frame " << index << " block " << block;
                blocksSeen.insert(static_cast<int>(block));
            } else {
                EXPECT_TRUE(isScreen(probe)) << "frame " << index << " block " << block;
            }
        }
        // Nothing is drawn where no block goes.
        EXPECT_TRUE(isScreen(pixelAt(video.frames[frame], 300, 20))) << "frame " << index;
    }
    EXPECT_EQ(blocksSeen.size(), addedAfter.size());

    const auto snapshot = metrics->snapshot();
    EXPECT_EQ(snapshot.receivedScreenFrameCount, frameCount);
    EXPECT_EQ(snapshot.receivedScreenFrameCount - snapshot.inFlightDropCount,
              snapshot.writerAppendAttemptCount);
    EXPECT_EQ(snapshot.fallbackCount, 0);
    EXPECT_EQ(snapshot.latestAppliedRevision, revision);
    EXPECT_EQ(snapshot.revisionVisibilitySampleCount, revision);
    // A drain follows every batch within three frames.
    EXPECT_LE(snapshot.maxRevisionVisibilityEncodedFrameDistance, 3);
}

} // namespace
} // namespace wexi
