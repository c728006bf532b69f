// Cutting and scaling NV12 pictures for the camera preview and the camera recording.

#include "Platform/Media/NV12Transfer.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace wexi {
namespace {

// Every luma byte tells its position; every chroma pair its block.
std::shared_ptr<PixelBuffer> positionPicture(int width, int height) {
    auto picture = PixelBuffer::make(PixelFormat::nv12, width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // With a step of 1 per column and 3 per row, a wrong offset shows up in the value: the
            // pixel at column 8, row 6 holds 8 + 18 = 26. Every access goes through the plane's
            // stride, because a row in memory may be longer than the picture is wide.
            picture->plane(0)[y * picture->stride(0) + x] = static_cast<std::uint8_t>(x + 3 * y);
        }
    }
    // NV12 chroma has half the rows and one interleaved Cb, Cr pair per 2 × 2 block, so the first
    // byte of a pair gets the block's column and the second its row.
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            picture->plane(1)[y * picture->stride(1) + 2 * x] = static_cast<std::uint8_t>(x);
            picture->plane(1)[y * picture->stride(1) + 2 * x + 1] = static_cast<std::uint8_t>(y);
        }
    }
    return picture;
}

// The cut is origin (8, 6) and size 32 × 20, the same size as the destination, so no resampling
// may blur the values and they are compared without tolerance.
TEST(NV12Transfer, ACutOfTheSameSizeIsTheRectangleExactly) {
    const auto source = positionPicture(64, 48);
    const auto cut = PixelBuffer::make(PixelFormat::nv12, 32, 20);
    NV12Transfer transfer;
    ASSERT_TRUE(transfer.transfer(*source, {8, 6, 32, 20}, *cut));
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 32; ++x) {
            ASSERT_EQ(cut->plane(0)[y * cut->stride(0) + x],
                      static_cast<std::uint8_t>(x + 8 + 3 * (y + 6)))
                << x << "," << y;
        }
    }
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 16; ++x) {
            // The luma origin (8, 6) is block (4, 3), so the cut's first pair must read 4, 3.
            ASSERT_EQ(cut->plane(1)[y * cut->stride(1) + 2 * x], x + 4);
            ASSERT_EQ(cut->plane(1)[y * cut->stride(1) + 2 * x + 1], y + 3);
        }
    }
}

TEST(NV12Transfer, ScalingKeepsWhereEachPartOfTheCutLies) {
    // Left half dark, right half bright, below a band of other chroma.
    auto source = PixelBuffer::make(PixelFormat::nv12, 640, 480);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            source->plane(0)[y * source->stride(0) + x] = x < 320 ? 40 : 200;
        }
    }
    // Here x counts bytes and not pairs, so Cb and Cr get the same value: 16 in the top 30 chroma
    // rows, 128 below.
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 640; ++x) {
            source->plane(1)[y * source->stride(1) + x] = y < 30 ? 16 : 128;
        }
    }
    // The 16:9 cut of a 4:3 picture, scaled up to the preview's size.
    std::vector<std::uint8_t> planes(960 * 540 * 3 / 2);
    NV12Transfer transfer;
    // The cut starts at picture row 60, which is chroma row 30, the first below the band. Both
    // directions grow by 1.5: 640 to 960 and 360 to 540.
    ASSERT_TRUE(transfer.transfer(*source, {0, 60, 640, 360},
                                  {planes.data(), 960, planes.data() + 960 * 540, 960, 960, 540}));
    // Column 100 comes from about source column 67 and column 860 from about 573. The edge at 320
    // lands at 480, far from both probes, so the scaler's filter cannot mix the two halves there;
    // the tolerance of 2 leaves room for rounding.
    EXPECT_NEAR(planes[270 * 960 + 100], 40, 2);
    EXPECT_NEAR(planes[270 * 960 + 860], 200, 2);
    // The band above the cut's top (chroma rows 0-29, picture rows 0-59) is not in it.
    EXPECT_NEAR(planes[960 * 540 + 0 * 960 + 100], 128, 2);
}

TEST(NV12Transfer, RefusesCutsAndPicturesItCannotServe) {
    const auto source = positionPicture(64, 48);
    const auto bgra = PixelBuffer::make(PixelFormat::bgra, 64, 48);
    // 2048 bytes are more than the 1536 that a 32 × 32 picture takes, so the refusals below do not
    // come from a buffer that is too small.
    std::vector<std::uint8_t> planes(32 * 32 * 2);
    const NV12Transfer::Destination destination{
        planes.data(), 32, planes.data() + 32 * 32, 32, 32, 32};
    struct Case {
        const char* what;
        // A reference, so `source` and `bgra` have to outlive the table.
        const PixelBuffer& picture;
        NV12Transfer::Rect cut;
        NV12Transfer::Destination destination;
    };
    NV12Transfer::Destination odd = destination;
    odd.width = 31;
    NV12Transfer::Destination shortRows = destination;
    shortRows.lumaStride = 16;
    // The source is 64 × 48: 40 + 32 = 72 passes its right edge and 20 + 32 = 52 its bottom. The
    // short rows have a stride of 16 for a width of 32.
    const Case cases[] = {
        {"odd origin", *source, {1, 0, 32, 32}, destination},
        {"odd size", *source, {0, 0, 31, 32}, destination},
        {"past the right edge", *source, {40, 0, 32, 32}, destination},
        {"past the bottom", *source, {0, 20, 32, 32}, destination},
        {"negative origin", *source, {-2, 0, 32, 32}, destination},
        {"empty", *source, {0, 0, 0, 0}, destination},
        {"not NV12", *bgra, {0, 0, 32, 32}, destination},
        {"odd destination", *source, {0, 0, 32, 32}, odd},
        {"short destination rows", *source, {0, 0, 32, 32}, shortRows},
    };
    NV12Transfer transfer;
    for (const Case& entry : cases) {
        EXPECT_FALSE(transfer.transfer(entry.picture, entry.cut, entry.destination)) << entry.what;
    }
}

} // namespace
} // namespace wexi
