#include "Platform/Media/BGRAToNV12.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

struct YCbCr {
    int y, cb, cr;
};

// Converts a 2 × 2 picture of the given B, G, R pixels (row by row) and answers the four luma
// values' first and the block's chroma.
std::pair<std::array<int, 4>, std::pair<int, int>>
convertBlock(const std::array<std::array<std::uint8_t, 3>, 4>& pixels) {
    // Rows wider than the picture, as the frames' aligned rows are.
    constexpr int stride = 16;
    std::vector<std::uint8_t> bgra(2 * stride, 0xEE);
    for (int index = 0; index < 4; ++index) {
        std::uint8_t* pixel = bgra.data() + (index / 2) * stride + (index % 2) * 4;
        pixel[0] = pixels[index][0];
        pixel[1] = pixels[index][1];
        pixel[2] = pixels[index][2];
        pixel[3] = 0xFF;
    }
    std::vector<std::uint8_t> luma(2 * 8, 0), chroma(8, 0);
    convertBGRAToNV12(bgra.data(), stride, 2, 2, luma.data(), 8, chroma.data(), 8);
    return {{luma[0], luma[1], luma[8], luma[9]}, {chroma[0], chroma[1]}};
}

TEST(BGRAToNV12Tests, ColoursTakeTheirLimitedRangeBT709Values) {
    const struct {
        const char* name;
        std::array<std::uint8_t, 3> bgr;
        YCbCr expected;
    } cases[] = {
        {"black", {0, 0, 0}, {16, 128, 128}},  {"white", {255, 255, 255}, {235, 128, 128}},
        {"red", {0, 0, 255}, {63, 102, 240}},  {"green", {0, 255, 0}, {173, 42, 26}},
        {"blue", {255, 0, 0}, {32, 240, 118}}, {"grey", {128, 128, 128}, {126, 128, 128}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [luma, chroma] = convertBlock({c.bgr, c.bgr, c.bgr, c.bgr});
        for (const int y : luma)
            EXPECT_NEAR(y, c.expected.y, 1);
        EXPECT_NEAR(chroma.first, c.expected.cb, 1);
        EXPECT_NEAR(chroma.second, c.expected.cr, 1);
    }
}

TEST(BGRAToNV12Tests, EachPixelKeepsItsLumaAndTheBlockSharesItsMeanChroma) {
    const std::array<std::uint8_t, 3> red{0, 0, 255}, blue{255, 0, 0};
    const auto [luma, chroma] = convertBlock({red, blue, blue, red});
    EXPECT_NEAR(luma[0], 63, 1);
    EXPECT_NEAR(luma[1], 32, 1);
    EXPECT_NEAR(luma[2], 32, 1);
    EXPECT_NEAR(luma[3], 63, 1);
    // Half red, half blue: the mean of the two colours' chroma.
    EXPECT_NEAR(chroma.first, (102 + 240) / 2, 1);
    EXPECT_NEAR(chroma.second, (240 + 118) / 2, 1);
}

// Pictures of random pixels in widths around the fast path's 32-pixel step, with rows longer
// than the picture on both sides: every luma and chroma byte is the portable conversion's, and
// nothing past a row's width is touched.
TEST(BGRAToNV12Tests, FastPathGivesThePortableValuesAndKeepsToTheRows) {
    const struct {
        int width, height;
    } sizes[] = {{2, 2}, {30, 4}, {32, 2}, {34, 6}, {64, 2}, {98, 98}, {1920, 8}, {1282, 10}};
    std::mt19937 random(20);
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const int bgraStride = size.width * 4 + 20;
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(bgraStride) * size.height);
        for (auto& byte : bgra)
            byte = static_cast<std::uint8_t>(random());
        const int lumaStride = size.width + 36, chromaStride = size.width + 40;
        constexpr std::uint8_t untouched = 0xA5;
        const auto convert = [&](auto conversion) {
            std::vector<std::uint8_t> luma(static_cast<std::size_t>(lumaStride) * size.height,
                                           untouched);
            std::vector<std::uint8_t> chroma(
                static_cast<std::size_t>(chromaStride) * (size.height / 2), untouched);
            conversion(bgra.data(), bgraStride, size.width, size.height, luma.data(), lumaStride,
                       chroma.data(), chromaStride);
            return std::pair{luma, chroma};
        };
        const auto [luma, chroma] = convert(convertBGRAToNV12);
        const auto [portableLuma, portableChroma] = convert(convertBGRAToNV12Portable);
        EXPECT_EQ(luma, portableLuma);
        EXPECT_EQ(chroma, portableChroma);
        for (int row = 0; row < size.height; ++row)
            for (int x = size.width; x < lumaStride; ++x)
                ASSERT_EQ(luma[static_cast<std::size_t>(row) * lumaStride + x], untouched);
        for (int row = 0; row < size.height / 2; ++row)
            for (int x = size.width; x < chromaStride; ++x)
                ASSERT_EQ(chroma[static_cast<std::size_t>(row) * chromaStride + x], untouched);
        // Limited range everywhere, the padding's marker aside.
        for (int row = 0; row < size.height; ++row)
            for (int x = 0; x < size.width; ++x) {
                const int y = luma[static_cast<std::size_t>(row) * lumaStride + x];
                ASSERT_TRUE(y >= 16 && y <= 235) << y;
            }
    }
}

} // namespace
} // namespace wexi
