/*
 * Checks that laying a markup surface over a video frame gives the right pixels, errors, pool use
 * and timing. Helpers build seeded source pictures and premultiplied overlays, a test hands both
 * to a compositor, and the result is compared with a slow scalar blend or with hand-picked
 * colours. Pool behaviour is read from a metrics object that the fixture shares with its
 * compositors. Starting a composition and waiting for it are separate steps, so a test can hold
 * one pending, or replace the render task through the overrides to make either step fail or to run
 * the blend itself.
 */
#include "RecorderMacCore/Markup/VideoFrameCompositor.hpp"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using Kind = VideoFrameCompositorError::Kind;
using Stage = VideoFrameCompositorTimingStage;

// A BGRA picture of varied content.
std::shared_ptr<PixelBuffer> bgraPicture(int width, int height, unsigned seed = 1) {
    auto picture = PixelBuffer::make(PixelFormat::bgra, width, height);
    // A fixed seed gives the same bytes on each run, so a failing comparison can be reproduced.
    // Alpha is random as well: the source is not opaque, and the blend of the alpha channel is
    // tested along with the colours.
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        // Rows are found by stride, not by width * 4, because a row may be followed by padding.
        std::uint8_t* row = picture->plane(0) + y * picture->stride(0);
        for (int x = 0; x < width * 4; ++x)
            row[x] = static_cast<std::uint8_t>(random());
    }
    return picture;
}

// An NV12 picture of one colour.
std::shared_ptr<PixelBuffer> nv12Picture(int width, int height, YCbCrRange range, int luma, int cb,
                                         int cr) {
    auto picture = PixelBuffer::make(PixelFormat::nv12, width, height, range);
    for (int y = 0; y < height; ++y)
        std::fill_n(picture->plane(0) + y * picture->stride(0), width, luma);
    for (int y = 0; y < picture->planeHeight(1); ++y) {
        std::uint8_t* row = picture->plane(1) + y * picture->stride(1);
        // Chroma is stored as one Cb, Cr pair for two columns, rounded up for odd widths. A width
        // of 19 gives 10 pairs, and column 18 reads the last one, at bytes 18 and 19.
        for (int x = 0; x < (width + 1) / 2; ++x) {
            row[x * 2] = static_cast<std::uint8_t>(cb);
            row[x * 2 + 1] = static_cast<std::uint8_t>(cr);
        }
    }
    return picture;
}

// Premultiplied pixels: each colour channel at most the alpha.
std::vector<std::uint8_t> premultipliedNoise(int width, int height, unsigned seed,
                                             std::uint8_t fixedAlpha = 0, bool useFixed = false) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const auto alpha = useFixed ? fixedAlpha : static_cast<std::uint8_t>(random());
        // The remainder by alpha + 1 lies in 0 to alpha, which keeps the pixel premultiplied. With
        // alpha 0 it is a remainder by 1, so a transparent pixel becomes four zero bytes and there
        // is no division by zero.
        for (int c = 0; c < 3; ++c)
            pixels[i + c] = static_cast<std::uint8_t>(random() % (alpha + 1u));
        pixels[i + 3] = alpha;
    }
    return pixels;
}

// The helpers here pass tightly packed rows, width * height * 4 bytes without padding, in the same
// channel order as a BGRA picture.
std::shared_ptr<const MarkupRenderedSurface> surfaceOf(int width, int height,
                                                       std::vector<std::uint8_t> pixels) {
    return std::make_shared<const MarkupRenderedSurface>(width, height, std::move(pixels));
}

// A surface with one opaque white pixel at (x, y).
std::shared_ptr<const MarkupRenderedSurface> dotSurface(int width, int height, int x = 0,
                                                        int y = 0) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    // All four bytes become 255, which is both opaque and valid as premultiplied white. In a 19 by
    // 9 surface, (18, 8) starts at byte (8 * 19 + 18) * 4 = 680, the last pixel.
    std::fill_n(pixels.begin() + (static_cast<std::ptrdiff_t>(y) * width + x) * 4, 4, 255);
    return surfaceOf(width, height, std::move(pixels));
}

// The picture may be null; the refusal test relies on that to build a frame without one.
VideoFrame frameOf(std::shared_ptr<const PixelBuffer> pixels) {
    VideoFrame frame;
    frame.pixels = std::move(pixels);
    frame.presentationTime = MediaTime::make(90, 30);
    frame.duration = MediaTime::make(1, 30);
    return frame;
}

// The reference: source-over, one pixel and one channel at a time, rounded to nearest.
std::vector<std::uint8_t> expectedComposite(const PixelBuffer& source,
                                            const std::vector<std::uint8_t>& overlay) {
    // The overlay must have the source's size, since both are indexed by the source's coordinates
    // and the result takes its length from the overlay.
    std::vector<std::uint8_t> out(overlay.size());
    for (int y = 0; y < source.height(); ++y) {
        for (int x = 0; x < source.width(); ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * source.width() + x) * 4;
            const std::uint8_t* under = source.plane(0) + y * source.stride(0) + x * 4;
            const int remaining = 255 - overlay[i + 3];
            for (int c = 0; c < 4; ++c) {
                // The overlay is premultiplied, so it is added as it is and only the source is
                // scaled. Overlay 100 with alpha 128 over 200 gives 100 + 200 * 127 / 255 = 199.6,
                // stored as 200. As a channel is at most its alpha, the sum cannot pass 255 and
                // the narrowing cast loses nothing.
                const double blended = overlay[i + c] + under[c] * remaining / 255.0;
                out[i + c] = static_cast<std::uint8_t>(std::lround(blended));
            }
        }
    }
    return out;
}

// Drops the padding at the end of each row, so that pictures can be compared with packed overlays
// as plain vectors. It reads four bytes a pixel from plane 0, so it fits BGRA pictures only.
std::vector<std::uint8_t> packedPixels(const PixelBuffer& picture) {
    std::vector<std::uint8_t> out;
    for (int y = 0; y < picture.height(); ++y) {
        const std::uint8_t* row = picture.plane(0) + y * picture.stride(0);
        out.insert(out.end(), row, row + picture.width() * 4);
    }
    return out;
}

class VideoFrameCompositorTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the counts start afresh. Compositors made
    // within one test add to the same counts.
    std::shared_ptr<MarkupRuntimeMetrics> metrics = std::make_shared<MarkupRuntimeMetrics>();

    // Starts and waits in one go. The returned frame keeps its pooled picture in use, and a caller
    // that ignores the result gives the picture back at once.
    VideoFrame compose(VideoFrameCompositor& compositor, const VideoFrame& frame,
                       std::shared_ptr<const MarkupRenderedSurface> overlay) {
        return compositor.startComposition(frame, std::move(overlay), nullptr)->waitForCompletion();
    }

    // Catches only the compositor's own error type. Any other exception escapes and fails the
    // test, which is how the callers also check that foreign errors are translated.
    static Kind failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const VideoFrameCompositorError& error) {
            return error.kind();
        }
        // This records a failure without leaving the function, so a value must still be returned.
        // No test here expects the kind returned below, so the caller's comparison fails too.
        ADD_FAILURE() << "no VideoFrameCompositorError";
        return Kind::sampleCreationFailed;
    }
};

TEST_F(VideoFrameCompositorTest, FramesWithoutAPictureOrOfAnotherSizeAreRefusedInThatOrder) {
    VideoFrameCompositor compositor(3, metrics);
    const auto overlay = dotSurface(64, 48);
    struct Case {
        const char* name;
        std::shared_ptr<const PixelBuffer> pixels;
        std::shared_ptr<const MarkupRenderedSurface> overlay;
        Kind expected;
    };
    // The second case is wrong in both ways and fixes the order: the missing picture is reported
    // before the size. A missing overlay counts as a size mismatch.
    const Case cases[] = {
        {"no picture", nullptr, overlay, Kind::invalidSample},
        {"no picture, wrong size", nullptr, dotSurface(3, 3), Kind::invalidSample},
        {"one column more", bgraPicture(65, 48), overlay, Kind::invalidDimensions},
        {"one row more", bgraPicture(64, 49), overlay, Kind::invalidDimensions},
        {"one row less, NV12", nv12Picture(64, 47, YCbCrRange::video, 16, 128, 128), overlay,
         Kind::invalidDimensions},
        {"no overlay", bgraPicture(64, 48), nullptr, Kind::invalidDimensions},
    };
    // Nothing is waited for here, so the error has to come from the start itself.
    for (const Case& c : cases) {
        EXPECT_EQ(
            failureOf([&] { compositor.startComposition(frameOf(c.pixels), c.overlay, nullptr); }),
            c.expected)
            << c.name;
    }
    // A refused frame takes nothing from the pool.
    EXPECT_EQ(metrics->pixelBufferPoolCreationCount, 0);
    EXPECT_EQ(metrics->pixelBufferAllocationCount, 0);
}

TEST_F(VideoFrameCompositorTest, ThePoolIsMadePerSizeAndAgainAfterAFlush) {
    VideoFrameCompositor compositor(3, metrics);
    // Pools made, pictures handed out.
    using Counts = std::pair<std::int64_t, std::int64_t>;
    // Reads the metrics anew on each call, so the same lambda serves after each step.
    const auto counts = [&] {
        return Counts(metrics->pixelBufferPoolCreationCount, metrics->pixelBufferAllocationCount);
    };
    compose(compositor, frameOf(bgraPicture(64, 48)), dotSurface(64, 48));
    EXPECT_EQ(counts(), Counts(1, 1));
    compose(compositor, frameOf(bgraPicture(64, 48)), dotSurface(64, 48));
    EXPECT_EQ(counts(), Counts(1, 2));
    // Only the width changes, which is enough to need a new pool.
    compose(compositor, frameOf(bgraPicture(32, 48)), dotSurface(32, 48));
    EXPECT_EQ(counts(), Counts(2, 3));
    // The size stays the same after the flush, so the third pool can only be due to the flush.
    compositor.flushCaches();
    compose(compositor, frameOf(bgraPicture(32, 48)), dotSurface(32, 48));
    EXPECT_EQ(counts(), Counts(3, 4));
    EXPECT_EQ(metrics->pixelBufferPoolExhaustionCount, 0);
}

TEST_F(VideoFrameCompositorTest, AFourthPictureWhileThreeAreHeldExhaustsThePool) {
    VideoFrameCompositor compositor(3, metrics);
    const auto frame = frameOf(bgraPicture(64, 48));
    const auto overlay = dotSurface(64, 48);
    // Keeping a frame in this vector keeps its picture out of the pool.
    std::vector<VideoFrame> held;
    // Two composed frames kept by their consumer and one composition still pending.
    held.push_back(compose(compositor, frame, overlay));
    held.push_back(compose(compositor, frame, overlay));
    // The picture is taken at the start, not at the wait, so an unfinished composition already
    // fills the third place.
    auto pending = compositor.startComposition(frame, overlay, nullptr);

    EXPECT_EQ(failureOf([&] { compositor.startComposition(frame, overlay, nullptr); }),
              Kind::poolExhausted);
    EXPECT_EQ(metrics->pixelBufferPoolExhaustionCount, 1);
    // The refused attempt counts as an exhaustion, not as an allocation.
    EXPECT_EQ(metrics->pixelBufferAllocationCount, 3);

    // A picture let go of is handed out again, without a new pool.
    held.pop_back();
    EXPECT_NO_THROW(compose(compositor, frame, overlay));
    // Checked before the second compositor exists, because that one reports to the same metrics.
    EXPECT_EQ(metrics->pixelBufferPoolCreationCount, 1);

    // A capacity below 1 is 1.
    VideoFrameCompositor single(0, metrics);
    EXPECT_EQ(single.poolCapacity(), 1);
    // The result needs a name: if it were dropped, the only picture would return to the pool and
    // the next start would succeed.
    const auto kept = compose(single, frame, overlay);
    EXPECT_EQ(failureOf([&] { single.startComposition(frame, overlay, nullptr); }),
              Kind::poolExhausted);
}

TEST_F(VideoFrameCompositorTest, SourceOverIsExactForEveryOverlay) {
    // 37 columns: the vector loop and its tail both run.
    constexpr int width = 37;
    constexpr int height = 21;
    VideoFrameCompositor compositor(3, metrics);
    const auto source = bgraPicture(width, height, 7);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> overlay;
    };
    // Starts fully transparent; only the four pixels copied below hold markup, the one at (36, 20)
    // being the last pixel of the picture.
    std::vector<std::uint8_t> sparse(static_cast<std::size_t>(width) * height * 4);
    const auto noise = premultipliedNoise(width, height, 3);
    // A few pixels here and there, in tiles apart from each other.
    for (const auto& [x, y] : {std::pair{1, 1}, {20, 3}, {36, 20}, {17, 18}})
        std::copy_n(noise.begin() + (y * width + x) * 4, 4, sparse.begin() + (y * width + x) * 4);
    const Case cases[] = {
        {"transparent", std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)},
        {"opaque", premultipliedNoise(width, height, 4, 255, true)},
        {"translucent", premultipliedNoise(width, height, 5, 128, true)},
        {"anything", noise},
        {"sparse", sparse},
    };
    for (const Case& c : cases) {
        const auto composed =
            compose(compositor, frameOf(source), surfaceOf(width, height, c.overlay));
        ASSERT_EQ(composed.pixels->format(), PixelFormat::bgra);
        // Equality is exact, so a vector blend that rounds one channel differently from the
        // reference fails.
        EXPECT_EQ(packedPixels(*composed.pixels), expectedComposite(*source, c.overlay)) << c.name;
    }
    // The transparent one is the source, an opaque one is the overlay.
    const auto clear =
        compose(compositor, frameOf(source),
                surfaceOf(width, height, std::vector<std::uint8_t>(width * height * 4)));
    EXPECT_EQ(packedPixels(*clear.pixels), packedPixels(*source));
    // With alpha 255 nothing of the source remains, so the overlay's own bytes must come out
    // unchanged.
    const auto opaque = premultipliedNoise(width, height, 4, 255, true);
    EXPECT_EQ(packedPixels(
                  *compose(compositor, frameOf(source), surfaceOf(width, height, opaque)).pixels),
              opaque);
}

TEST_F(VideoFrameCompositorTest, AnOverlayThatHoldsNothingCostsNoPicture) {
    VideoFrameCompositor compositor(1, metrics);
    const auto source = bgraPicture(640, 360);
    const auto clear = surfaceOf(640, 360, std::vector<std::uint8_t>(640 * 360 * 4));
    const auto composed = compose(compositor, frameOf(source), clear);
    // Compares pointers, not contents: the very same picture is passed on, without a copy.
    EXPECT_EQ(composed.pixels, source);
    EXPECT_EQ(metrics->pixelBufferAllocationCount, 0);
    // Even with the only pooled picture held elsewhere.
    const auto held = compose(compositor, frameOf(source), dotSurface(640, 360));
    EXPECT_NO_THROW(compose(compositor, frameOf(source), clear));
}

TEST_F(VideoFrameCompositorTest, NV12FramesOfEitherRangeComeOutAsBGRA) {
    struct Case {
        const char* name;
        YCbCrRange range;
        int luma, cb, cr;
        // Expected bytes in memory order, blue first. Video range stretches luma 16 to 235 over 0
        // to 255, so video grey is (126 - 16) * 255 / 219 = 128. Full range takes luma as it is:
        // the red of full rose is 128 + 1.5748 * (160 - 128) = 178.
        std::array<int, 3> bgr;
    };
    // BT.709 references.
    const Case cases[] = {
        {"video white", YCbCrRange::video, 235, 128, 128, {255, 255, 255}},
        {"video black", YCbCrRange::video, 16, 128, 128, {0, 0, 0}},
        {"video grey", YCbCrRange::video, 126, 128, 128, {128, 128, 128}},
        {"video red", YCbCrRange::video, 63, 102, 240, {0, 0, 255}},
        {"video teal", YCbCrRange::video, 100, 150, 90, {144, 113, 30}},
        {"video rose", YCbCrRange::video, 128, 100, 160, {71, 119, 188}},
        {"full white", YCbCrRange::full, 255, 128, 128, {255, 255, 255}},
        {"full dark grey", YCbCrRange::full, 64, 128, 128, {64, 64, 64}},
        {"full light grey", YCbCrRange::full, 200, 128, 128, {200, 200, 200}},
        {"full rose", YCbCrRange::full, 128, 100, 160, {76, 118, 178}},
    };
    VideoFrameCompositor compositor(3, metrics);
    // Odd sides: the last column and row share their chroma.
    constexpr int width = 19;
    constexpr int height = 9;
    for (const Case& c : cases) {
        // A dot at (18, 8); everything else shows the frame.
        const auto composed =
            compose(compositor, frameOf(nv12Picture(width, height, c.range, c.luma, c.cb, c.cr)),
                    dotSurface(width, height, width - 1, height - 1));
        const PixelBuffer& out = *composed.pixels;
        ASSERT_EQ(out.format(), PixelFormat::bgra) << c.name;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = out.plane(0) + y * out.stride(0) + x * 4;
                if (x == width - 1 && y == height - 1) {
                    // The sum reaches 4 * 255 only if each of the four bytes is 255.
                    EXPECT_EQ(p[0] + p[1] + p[2] + p[3], 4 * 255) << c.name;
                    continue;
                }
                for (int i = 0; i < 3; ++i)
                    EXPECT_NEAR(p[i], c.bgr[static_cast<std::size_t>(i)], 1) << c.name << " " << i;
                // NV12 carries no alpha, so the converted frame has to be opaque.
                EXPECT_EQ(p[3], 255) << c.name;
            }
        }
    }
}

TEST_F(VideoFrameCompositorTest, TheComposedFrameKeepsTheSourcesTimingAndAttachments) {
    VideoFrameCompositor compositor(3, metrics);
    VideoFrame frame = frameOf(bgraPicture(16, 16));
    // Presentation and decode times differ, so mixing them up would show.
    frame.presentationTime = MediaTime::make(1001, 30000);
    frame.decodeTime = MediaTime::make(1000, 30000);
    frame.duration = MediaTime::make(3, 90);
    frame.attachments.notSync = true;
    frame.attachments.dependsOnOthers = false;
    frame.attachments.doNotDisplay = true;
    const auto composed = compose(compositor, frame, dotSurface(16, 16, 5, 5));
    // A new picture proves that the timing was carried over to a composed frame, rather than the
    // source frame being handed back.
    EXPECT_NE(composed.pixels, frame.pixels);
    EXPECT_EQ(composed.presentationTime, frame.presentationTime);
    EXPECT_EQ(composed.decodeTime, frame.decodeTime);
    EXPECT_EQ(composed.duration, frame.duration);
    EXPECT_EQ(composed.attachments, frame.attachments);
}

TEST_F(VideoFrameCompositorTest, TheStageHookFollowsTheStagesThatRun) {
    std::vector<Stage> stages;
    // The clock moves only inside the hook, by 10. A stage that measures exactly 10 therefore had
    // its one hook call between its two clock readings; a hook outside them would leave 0.
    std::uint64_t now = 0;
    VideoFrameCompositor::Overrides overrides;
    overrides.stageBoundaryHook = [&](Stage stage) {
        stages.push_back(stage);
        now += 10;
    };
    VideoFrameCompositor compositor(3, metrics, overrides);
    const auto frame = frameOf(bgraPicture(16, 16));
    const auto overlay = dotSurface(16, 16);

    const auto timing = std::make_shared<CompositionAttemptTiming>([&] { return now; });
    compositor.startComposition(frame, overlay, timing)->waitForCompletion();
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::destinationAllocation, Stage::graphSubmission,
                                          Stage::gpuWait, Stage::timedSampleCreation}));
    // Each stage is timed with its hook inside it.
    EXPECT_EQ(timing->destinationAllocationDurationNanoseconds, 10);
    EXPECT_EQ(timing->graphSubmissionDurationNanoseconds, 10);
    EXPECT_EQ(timing->gpuWaitDurationNanoseconds, 10);
    EXPECT_EQ(timing->timedSampleCreationDurationNanoseconds, 10);

    stages.clear();
    compositor.startComposition(frame, overlay, nullptr)->waitForCompletion();
    // Without a timing object only the submission stage reports to the hook.
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::graphSubmission}));
}

TEST_F(VideoFrameCompositorTest, AFailedStartOrWaitIsARenderFailureAndStillTimed) {
    std::vector<Stage> stages;
    // Captured by reference, so flipping it later turns the same compositor from failing at the
    // start to failing at the wait.
    bool refuseStart = true;
    VideoFrameCompositor::Overrides overrides;
    overrides.stageBoundaryHook = [&](Stage stage) { stages.push_back(stage); };
    overrides.startTaskOverride = [&](const VideoFrameRenderTask&) {
        if (refuseStart)
            throw std::runtime_error("no device");
        // The start succeeds and the callable throws once the completion is waited for.
        return VideoFrameRenderCompletion([] { throw std::runtime_error("lost"); });
    };
    VideoFrameCompositor compositor(3, metrics, overrides);
    const auto frame = frameOf(bgraPicture(16, 16));
    const auto overlay = dotSurface(16, 16);
    std::uint64_t now = 0;
    // Each reading moves the clock on by 5, so a stage that was timed at all shows more than 0.
    const auto clock = [&] { return now += 5; };

    const auto timing = std::make_shared<CompositionAttemptTiming>(clock);
    EXPECT_EQ(failureOf([&] { compositor.startComposition(frame, overlay, timing); }),
              Kind::renderFailed);
    // The hook is called for the submission even though the task did not start, and no later stage
    // is reached.
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::destinationAllocation, Stage::graphSubmission}));
    EXPECT_GT(timing->graphSubmissionDurationNanoseconds, 0);

    stages.clear();
    EXPECT_EQ(failureOf([&] { compositor.startComposition(frame, overlay, nullptr); }),
              Kind::renderFailed);
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::graphSubmission}));

    refuseStart = false;
    stages.clear();
    const auto waited = std::make_shared<CompositionAttemptTiming>(clock);
    auto pending = compositor.startComposition(frame, overlay, waited);
    EXPECT_EQ(failureOf([&] { pending->waitForCompletion(); }), Kind::renderFailed);
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::destinationAllocation, Stage::graphSubmission,
                                          Stage::gpuWait}));
    EXPECT_GT(waited->gpuWaitDurationNanoseconds, 0);
    // The failed wait ends the attempt before the last stage, so its duration is still 0.
    EXPECT_EQ(waited->timedSampleCreationDurationNanoseconds, 0);
}

TEST_F(VideoFrameCompositorTest, TheBlendRunsOnTheThreadThatWaits) {
    // Starting only prepares the work; the picture is blended when the composition is waited
    // for, so the starting queue does no pixel work.
    std::optional<VideoFrameRenderTask> started;
    VideoFrameCompositor::Overrides overrides;
    overrides.startTaskOverride = [&](const VideoFrameRenderTask& task) {
        // Keeps a copy of the task, because the completion runs it after this override has
        // returned.
        started.emplace(task);
        return VideoFrameRenderCompletion([&] { started->run(); });
    };
    VideoFrameCompositor compositor(3, metrics, overrides);
    const auto source = bgraPicture(16, 16);
    auto pending = compositor.startComposition(frameOf(source), dotSurface(16, 16), nullptr);
    // Stops the test here if the override was not called, since the lines below dereference the
    // optional.
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->source(), source);
    EXPECT_EQ(started->destination()->format(), PixelFormat::bgra);
    const auto composed = pending->waitForCompletion();
    // The destination chosen at the start is the picture that is delivered, not a copy of it.
    EXPECT_EQ(composed.pixels, started->destination());
    // This is the alpha of the pixel under the dot, 255 once the blend has run.
    EXPECT_EQ(composed.pixels->plane(0)[3], 255);
}

} // namespace
} // namespace wexi
