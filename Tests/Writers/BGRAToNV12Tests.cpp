#include "Platform/Media/BGRAToNV12.hpp"

#include <array>
#include <cstdint>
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

} // namespace
} // namespace wexi
