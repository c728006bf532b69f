/*
 * Checks how a camera frame is cut to 16:9 and how that cut is described as a clean aperture.
 * Frames within one percent of the ratio keep their whole picture, and sizes and origins come out
 * even. The functions take plain numbers, so each case stands alone.
 */
#include "RecorderMacCore/Camera/CameraCrop.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

TEST(CameraCropTests, SixteenByNineKeepsNearSixteenByNineAndCutsTheRest) {
    // No rect means no cut, yet the output is still made even: 1365 x 769 gives 1364 x 768. For
    // 1080 x 1080 the height 607.5 goes down to 606, and the centred origin 237 to 236.
    const struct {
        std::int64_t width, height;
        std::optional<CameraCropRect> rect;
        std::int64_t outputWidth, outputHeight;
    } cases[] = {
        {1920, 1080, std::nullopt, 1920, 1080},
        {1280, 720, std::nullopt, 1280, 720},
        {960, 540, std::nullopt, 960, 540},
        {3840, 2160, std::nullopt, 3840, 2160},
        {1366, 768, std::nullopt, 1366, 768},
        {1365, 769, std::nullopt, 1364, 768},
        {640, 480, CameraCropRect{0, 60, 640, 360}, 640, 360},
        {1920, 1440, CameraCropRect{0, 180, 1920, 1080}, 1920, 1080},
        {1280, 1024, CameraCropRect{0, 152, 1280, 720}, 1280, 720},
        {2560, 1080, CameraCropRect{320, 0, 1920, 1080}, 1920, 1080},
        {1080, 1080, CameraCropRect{0, 236, 1080, 606}, 1080, 606},
        {352, 288, CameraCropRect{0, 44, 352, 198}, 352, 198},
        {720, 480, CameraCropRect{0, 38, 720, 404}, 720, 404},
        // Odd sides still give even sizes and origins.
        {641, 481, CameraCropRect{0, 60, 640, 360}, 640, 360},
        {2561, 1081, CameraCropRect{320, 0, 1920, 1080}, 1920, 1080},
        // No area: nothing to cut and nothing to show.
        {0, 1080, std::nullopt, 0, 0},
        {1920, 0, std::nullopt, 0, 0},
        {-640, 480, std::nullopt, 0, 0},
    };
    for (const auto& test : cases) {
        const auto crop = CameraCrop::sixteenByNine(test.width, test.height);
        EXPECT_EQ(crop, (CameraCropResult{test.rect, test.outputWidth, test.outputHeight}))
            << test.width << " x " << test.height;
        EXPECT_EQ(crop.width % 2, 0);
        EXPECT_EQ(crop.height % 2, 0);
    }
}

TEST(CameraCropTests, TheOnePercentBoundIsIncluded) {
    // 1584 / 900 lies on the bound as doubles compute it, 1583 / 900 beyond it.
    EXPECT_FALSE(CameraCrop::sixteenByNine(1584, 900).rect.has_value());
    EXPECT_TRUE(CameraCrop::sixteenByNine(1583, 900).rect.has_value());
    // The exact width is 1600 and one percent of it is 16, so the upper bound is 1616; these two
    // widths lie on either side of it.
    EXPECT_FALSE(CameraCrop::sixteenByNine(1615, 900).rect.has_value());
    EXPECT_TRUE(CameraCrop::sixteenByNine(1617, 900).rect.has_value());
}

TEST(CameraCropTests, CleanApertureIsTheCropsSizeAndCentreOffset) {
    // The offset is the crop's centre minus the frame's: 236 + 303 = 539 against 540 gives -1. Odd
    // frames give halves, as 1280 against 1280.5 does below.
    EXPECT_EQ(CameraCrop::cleanAperture({0, 236, 1080, 606}, 1080, 1080),
              (CameraCleanAperture{1080, 606, 0, -1}));
    EXPECT_EQ(CameraCrop::cleanAperture({0, 60, 640, 360}, 640, 480),
              (CameraCleanAperture{640, 360, 0, 0}));
    EXPECT_EQ(CameraCrop::cleanAperture({320, 0, 1920, 1080}, 2561, 1081),
              (CameraCleanAperture{1920, 1080, -0.5, -0.5}));
}

} // namespace
} // namespace wexi
