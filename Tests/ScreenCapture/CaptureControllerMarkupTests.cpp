// Markup through the screen capture controller: batches, the capture barrier and the pause it
// opens for one frame, down to the frames in the file.
#include "Markup/MarkupTestSupport.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "ScreenCapture/ScreenCaptureFakes.hpp"

#include <cmath>
#include <future>

namespace wexi::screen_capture_testing {
namespace {

using namespace markup_testing;

double number(const nlohmann::json& value) {
    return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

std::vector<double> videoTimes(const std::filesystem::path& file) {
    std::vector<double> times;
    for (const auto& packet : testing::probePackets(file, "v:0"))
        times.push_back(number(packet["pts_time"]));
    return times;
}

// A recording of markup_testing's frame size, so that its blocks can be drawn and found.
RecordingConfig markupConfig(bool systemAudio = false) {
    RecordingConfig config = regionConfig({0, 0, frameWidth, frameHeight});
    config.includeSystemAudio = systemAudio;
    return config;
}

constexpr auto frameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);

class MarkupTest : public ControllerFixture {
protected:
    // One frame (and its audio) at the clock's time, handled before the clock moves on, so
    // that whatever the frame sets off reads the clock at that very time.
    void tick(bool withAudio) {
        stream().deliverFrame(clock.nowTime(), delivered++);
        if (withAudio)
            stream().deliverAudio(clock.nowTime(), 1600);
        settle();
        clock.advance(frameInterval);
    }

    void deliverFor(std::chrono::milliseconds length, bool withAudio = false) {
        for (int count = 0; count < length.count() * 30 / 1000; ++count)
            tick(withAudio);
    }

    // Asks for a barrier and keeps frames coming until it answers.
    std::uint64_t barrierWhileFramesArrive(bool withAudio = false) {
        auto barrier =
            std::async(std::launch::async, [&] { return controller->captureMarkupBarrier(); });
        while (barrier.wait_for(5ms) != std::future_status::ready)
            tick(withAudio);
        return barrier.get();
    }

    int delivered = 0;
};

std::optional<MarkupSceneError::Kind> markupErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const MarkupSceneError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST_F(MarkupTest, MarkupNeedsARecording) {
    const MarkupBatch batch = strokeBatch("b1", 0, 1, "s1", 0);
    EXPECT_EQ(markupErrorOf([&] { controller->applyMarkup(batch); }),
              MarkupSceneError::Kind::unavailable);
    startAndActivate(markupConfig());
    // The scene's own checks answer for themselves.
    EXPECT_EQ(markupErrorOf([&] {
                  controller->applyMarkup(MarkupBatch{"b0", 0, 1, {}});
              }),
              MarkupSceneError::Kind::invalidMessage);
    EXPECT_EQ(controller->applyMarkup(batch), 1);
    controller->abort();
    EXPECT_EQ(markupErrorOf([&] { controller->applyMarkup(strokeBatch("b2", 1, 2, "s2", 1)); }),
              MarkupSceneError::Kind::unavailable);
}

TEST_F(MarkupTest, TheFrameABarrierNamesShowsTheMarkupAppliedBeforeIt) {
    startAndActivate(markupConfig());
    deliverFor(300ms);
    EXPECT_EQ(controller->applyMarkup(strokeBatch("b1", 0, 1, "s1", 0)), 1);
    const std::uint64_t sequence = barrierWhileFramesArrive();
    deliverFor(100ms);
    controller->finishCapture();

    const auto frames = decodeRGBFrames(folder() / "raw-video.mp4", root.path());
    ASSERT_GE(frames.size(), sequence);
    // Frames taken in before the batch never show it; the barrier's frame does.
    for (std::size_t index = 0; index < 9; ++index)
        EXPECT_FALSE(isRed(blockCentre(frames[index], 0))) << index;
    EXPECT_TRUE(isRed(blockCentre(frames[sequence - 1], 0)));
    EXPECT_TRUE(isRed(blockCentre(frames.back(), 0)));
}

TEST_F(MarkupTest, WithTheOverlayCapturedABarrierTakesTheNextFrameAndMarkupIsNotDrawn) {
    RecordingConfig config = markupConfig();
    config.markupOverlay = overlay("markup-marker");
    ASSERT_TRUE(startAndActivate(config).markupOverlayIncluded);
    deliverFor(100ms);
    EXPECT_EQ(controller->applyMarkup(strokeBatch("b1", 0, 1, "s1", 0)), 1);
    const std::uint64_t sequence = barrierWhileFramesArrive();
    EXPECT_GE(sequence, 4u);
    controller->finishCapture();

    // A frame may follow the barrier's before the test sees the answer (a loaded machine is
    // slow to wake the asking thread), so the barrier's frame is found by its number.
    const auto frames = decodeRGBFrames(folder() / "raw-video.mp4", root.path());
    ASSERT_GE(frames.size(), sequence);
    EXPECT_FALSE(isRed(blockCentre(frames[sequence - 1], 0)));
    EXPECT_FALSE(isRed(blockCentre(frames.back(), 0)));
}

// The pause is closed for the barrier's one frame and begins again right after it, so that
// neither the time before the barrier nor the time after it reaches the file.
TEST_F(MarkupTest, ABarrierWhilePausedLetsOneFrameThroughAndKeepsThePauseOutOfTheFile) {
    startAndActivate(markupConfig(true));
    deliverFor(1000ms, true);
    controller->pause();
    deliverFor(1000ms, true);
    const std::uint64_t sequence = barrierWhileFramesArrive(true);
    EXPECT_EQ(sequence, 31u);
    deliverFor(1000ms, true);
    controller->resume();
    deliverFor(1000ms, true);
    controller->finishCapture();

    const std::vector<double> times = videoTimes(folder() / "raw-video.mp4");
    ASSERT_EQ(times.size(), 61u);
    // The terminal frame follows the last frame before the pause, and the first frame after the
    // resume follows the terminal frame, each by about one frame interval.
    EXPECT_NEAR(times[30] - times[29], 1 / 30.0, 0.02);
    EXPECT_NEAR(times[31] - times[30], 1 / 30.0, 0.02);
    EXPECT_NEAR(times[60], 60 / 30.0, 0.05);
    // The system audio lost the same time as the video.
    const auto audio = testing::decodeAudio(folder() / "system.caf");
    EXPECT_NEAR(static_cast<double>(audio.frames()) / audio.sampleRate, 2.0, 0.1);
}

TEST_F(MarkupTest, ABarrierThatFindsNoFrameWhilePausedStillKeepsThePauseOutOfTheFile) {
    startAndActivate(markupConfig());
    deliverFor(1000ms);
    controller->pause();
    clock.advance(1s);
    EXPECT_EQ(markupErrorOf([&] { controller->captureMarkupBarrier(); }),
              MarkupSceneError::Kind::unavailable);
    clock.advance(1s);
    // No frame slips through after the barrier gave up.
    deliverFor(300ms);
    controller->resume();
    deliverFor(1000ms);
    controller->finishCapture();

    const std::vector<double> times = videoTimes(folder() / "raw-video.mp4");
    ASSERT_EQ(times.size(), 60u);
    EXPECT_NEAR(times[30] - times[29], 1 / 30.0, 0.02);
}

TEST_F(MarkupTest, PausingAgainWhileTheTerminalFrameIsAwaitedKeepsFramesInOrder) {
    startAndActivate(markupConfig());
    deliverFor(500ms);
    controller->pause();
    clock.advance(1s);
    // The barrier waits without a frame; a second pause comes meanwhile, then the frame.
    auto barrier =
        std::async(std::launch::async, [&] { return controller->captureMarkupBarrier(); });
    std::this_thread::sleep_for(50ms);
    controller->pause();
    clock.advance(20ms);
    stream().deliverFrame(clock.nowTime());
    EXPECT_EQ(barrier.get(), 16u);
    clock.advance(frameInterval);
    deliverFor(1000ms);
    controller->resume();
    deliverFor(500ms);
    EXPECT_NO_THROW(controller->finishCapture());

    const std::vector<double> times = videoTimes(folder() / "raw-video.mp4");
    ASSERT_EQ(times.size(), 31u);
    for (std::size_t index = 1; index < times.size(); ++index)
        EXPECT_GT(times[index], times[index - 1]) << index;
    // The terminal frame right after the last one before the pause, the next one right after
    // it: neither pause reached the file.
    EXPECT_LT(times[15] - times[14], 0.1);
    EXPECT_NEAR(times[16] - times[15], 1 / 30.0, 0.02);
}

} // namespace
} // namespace wexi::screen_capture_testing
