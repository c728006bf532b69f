/*
 * Runs tables of sizes, height caps and frame rates through CaptureOutputProfile and compares the
 * encoded size and the two average bit rates with worked values. The calls are static and take all
 * their input as arguments, so no case depends on another. NaN, infinity and zero are among the
 * inputs, since the results must stay usable for those too.
 */
#include "RecorderMacCore/Writers/CaptureOutputProfile.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace wexi {
namespace {

struct SizeCase {
    PixelSize input;
    double maxHeight;
    PixelSize expected;
};

TEST(CaptureOutputProfileTests, EncodedSizeFitsTheBoxWithEvenSides) {
    // The cap bounds the shorter side and 16/9 of it the longer one, and nothing is scaled up.
    // 3024x1964 at cap 1080 scales to 1662.9x1080 and the width drops to the even 1662, while
    // 3000x1000 meets the 1920 width first. No side goes below 2.
    const SizeCase cases[] = {
        {{1920, 1080}, 720, {1280, 720}},
        {{3840, 2160}, 2160, {3840, 2160}},
        {{5120, 2880}, 2160, {3840, 2160}},
        {{2560, 1600}, 2160, {2560, 1600}},
        {{3024, 1964}, 1080, {1662, 1080}},
        {{2880, 1800}, 1080, {1728, 1080}},
        {{3000, 1000}, 1080, {1920, 640}},
        {{1080, 1920}, 720, {720, 1280}},
        {{2000, 3000}, 1080, {1080, 1620}},
        {{2000, 2000}, 1080, {1080, 1080}},
        {{1001, 500}, 2160, {1000, 500}},
        {{2559, 1439}, 2160, {2558, 1438}},
        {{1, 1}, 2160, {2, 2}},
        {{1920, 1080}, 1, {2, 2}},
        {{1920, 1080}, 0, {2, 2}},
        {{std::nan(""), 1080}, 1080, {2, 1080}},
    };
    for (const auto& c : cases) {
        const PixelSize out = CaptureOutputProfile::maximumRecordingSize(c.input, c.maxHeight);
        EXPECT_EQ(out, c.expected) << c.input.width << "x" << c.input.height << " cap "
                                   << c.maxHeight << " gave " << out.width << "x" << out.height;
    }
}

struct RateCase {
    PixelSize size;
    double fps;
    std::int64_t screen;
    std::int64_t camera;
};

TEST(CaptureOutputProfileTests, BitRatesAreClampedBetweenFloorAndCeiling) {
    // At 30 fps the screen rate is 3 bits per second per pixel, kept within 8 to 16 million, and
    // the camera rate is 4, kept within 8 to 24 million. 2560x1440 has 3,686,400 pixels, hence
    // 11,059,200 and 14,745,600.
    const RateCase cases[] = {
        {{1920, 1080}, 30, 8'000'000, 8'294'400},    {{2560, 1440}, 30, 11'059'200, 14'745'600},
        {{2880, 1800}, 30, 15'552'000, 20'736'000},  {{3840, 2160}, 30, 16'000'000, 24'000'000},
        {{1280, 720}, 30, 8'000'000, 8'000'000},     {{3024, 1964}, 30, 16'000'000, 23'756'544},
        {{2560, 1440}, 120, 16'000'000, 24'000'000}, {{1920, 1080}, 0.5, 8'000'000, 8'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureOutputProfile::h264AverageBitRate(c.size, c.fps), c.screen)
            << c.size.width << "x" << c.size.height << "@" << c.fps;
        EXPECT_EQ(CaptureOutputProfile::cameraH264AverageBitRate(c.size, c.fps), c.camera)
            << c.size.width << "x" << c.size.height << "@" << c.fps;
    }
}

TEST(CaptureOutputProfileTests, NonFiniteInputsStayWithinTheClamp) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(CaptureOutputProfile::h264AverageBitRate({inf, 1080}, 30), 16'000'000);
    EXPECT_EQ(CaptureOutputProfile::h264AverageBitRate({std::nan(""), 1080}, 30), 8'000'000);
    // An infinite frame rate gives twice the 30 fps value, not the 24 million ceiling, so the
    // frame rate is bounded before the bit rate is.
    EXPECT_EQ(CaptureOutputProfile::cameraH264AverageBitRate({1920, 1080}, inf), 8'294'400 * 2);
}

} // namespace
} // namespace wexi
