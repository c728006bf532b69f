#include "Platform/Media/BGRAToNV12.hpp"

namespace wexi {

namespace {

// BT.709 with limited range out of full-range RGB, in 16-bit fixed point: luma is
// 16 + 219/255 × (0.2126 R + 0.7152 G + 0.0722 B). Chroma takes the sum of four pixels, so its
// coefficients are a quarter of 224/255 × the matrix's; each row of them sums to zero. Every
// result lies inside 16...240, so nothing needs clamping.
constexpr int shift = 16;
constexpr int round = 1 << (shift - 1);
constexpr int lumaRed = 11'966, lumaGreen = 40'254, lumaBlue = 4'064;
constexpr int lumaOffset = (16 << shift) + round;
constexpr int blueRed = -1'649, blueGreen = -5'547, blueBlue = 7'196;
constexpr int redRed = 7'196, redGreen = -6'536, redBlue = -660;
constexpr int chromaOffset = (128 << shift) + round;

void lumaRow(const std::uint8_t* __restrict bgra, std::uint8_t* __restrict luma, int width) {
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* pixel = bgra + 4 * x;
        luma[x] = static_cast<std::uint8_t>(
            (lumaOffset + pixel[2] * lumaRed + pixel[1] * lumaGreen + pixel[0] * lumaBlue) >>
            shift);
    }
}

void chromaRow(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
               std::uint8_t* __restrict chroma, int blocks) {
    for (int x = 0; x < blocks; ++x) {
        const std::uint8_t* a = top + 8 * x;
        const std::uint8_t* b = bottom + 8 * x;
        const int blue = a[0] + a[4] + b[0] + b[4];
        const int green = a[1] + a[5] + b[1] + b[5];
        const int red = a[2] + a[6] + b[2] + b[6];
        chroma[2 * x] = static_cast<std::uint8_t>(
            (chromaOffset + red * blueRed + green * blueGreen + blue * blueBlue) >> shift);
        chroma[2 * x + 1] = static_cast<std::uint8_t>(
            (chromaOffset + red * redRed + green * redGreen + blue * redBlue) >> shift);
    }
}

} // namespace

void convertBGRAToNV12(const std::uint8_t* bgra, int bgraStride, int width, int height,
                       std::uint8_t* luma, int lumaStride, std::uint8_t* chroma, int chromaStride) {
    for (int row = 0; row + 1 < height; row += 2) {
        const std::uint8_t* top = bgra + static_cast<std::ptrdiff_t>(row) * bgraStride;
        const std::uint8_t* bottom = top + bgraStride;
        std::uint8_t* lumaTop = luma + static_cast<std::ptrdiff_t>(row) * lumaStride;
        lumaRow(top, lumaTop, width);
        lumaRow(bottom, lumaTop + lumaStride, width);
        chromaRow(top, bottom, chroma + static_cast<std::ptrdiff_t>(row / 2) * chromaStride,
                  width / 2);
    }
}

} // namespace wexi
