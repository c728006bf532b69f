#include "Platform/Media/BGRAToNV12.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WEXI_BGRA_TO_NV12_AVX2 1
#endif

namespace wexi {

namespace {

// BT.709 with limited range out of full-range RGB, in 15-bit fixed point: luma is
// 16 + 219/255 × (0.2126 R + 0.7152 G + 0.0722 B), with coefficients small enough for 16-bit
// multiplies. Chroma takes the sum of four pixels, so its coefficients are a quarter of
// 224/255 × the matrix's, in 16-bit fixed point; each row of them sums to zero. Every result
// lies inside 16...240, so nothing needs clamping.
constexpr int lumaShift = 15;
constexpr int lumaRed = 5'983, lumaGreen = 20'127, lumaBlue = 2'032;
constexpr int lumaOffset = (16 << lumaShift) + (1 << (lumaShift - 1));
constexpr int chromaShift = 16;
constexpr int blueRed = -1'649, blueGreen = -5'547, blueBlue = 7'196;
constexpr int redRed = 7'196, redGreen = -6'536, redBlue = -660;
constexpr int chromaOffset = (128 << chromaShift) + (1 << (chromaShift - 1));

void lumaRow(const std::uint8_t* __restrict bgra, std::uint8_t* __restrict luma, int width) {
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* pixel = bgra + 4 * x;
        luma[x] = static_cast<std::uint8_t>(
            (lumaOffset + pixel[2] * lumaRed + pixel[1] * lumaGreen + pixel[0] * lumaBlue) >>
            lumaShift);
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
            (chromaOffset + red * blueRed + green * blueGreen + blue * blueBlue) >> chromaShift);
        chroma[2 * x + 1] = static_cast<std::uint8_t>(
            (chromaOffset + red * redRed + green * redGreen + blue * redBlue) >> chromaShift);
    }
}

// Converts the columns from `from` on, two rows at a time.
void convertColumns(const std::uint8_t* bgra, int bgraStride, int from, int width, int height,
                    std::uint8_t* luma, int lumaStride, std::uint8_t* chroma, int chromaStride) {
    if (from >= width)
        return;
    for (int row = 0; row + 1 < height; row += 2) {
        const std::uint8_t* top = bgra + static_cast<std::ptrdiff_t>(row) * bgraStride + 4 * from;
        const std::uint8_t* bottom = top + bgraStride;
        std::uint8_t* lumaTop = luma + static_cast<std::ptrdiff_t>(row) * lumaStride + from;
        lumaRow(top, lumaTop, width - from);
        lumaRow(bottom, lumaTop + lumaStride, width - from);
        chromaRow(top, bottom, chroma + static_cast<std::ptrdiff_t>(row / 2) * chromaStride + from,
                  (width - from) / 2);
    }
}

#ifdef WEXI_BGRA_TO_NV12_AVX2

// The same arithmetic as the portable rows, 32 pixels of two rows at a time: every value is
// the portable one, bit for bit. Pixels are widened to 16-bit B, G, R, A words, so that one
// multiply-add gives B·b + G·g and R·r for each pixel.
struct Avx2Constants {
    __m256i lumaCoefficients;
    __m256i lumaOffset;
    __m256i chromaCoefficients;
    __m256i chromaOffset;
    __m256i order;
};

__attribute__((target("avx2"))) inline Avx2Constants avx2Constants() {
    return {_mm256_setr_epi16(lumaBlue, lumaGreen, lumaRed, 0, lumaBlue, lumaGreen, lumaRed, 0,
                              lumaBlue, lumaGreen, lumaRed, 0, lumaBlue, lumaGreen, lumaRed, 0),
            _mm256_set1_epi32(lumaOffset),
            _mm256_setr_epi16(blueBlue, blueGreen, blueRed, 0, redBlue, redGreen, redRed, 0,
                              blueBlue, blueGreen, blueRed, 0, redBlue, redGreen, redRed, 0),
            _mm256_set1_epi32(chromaOffset), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)};
}

// Eight pixels' luma, in order, from their widened words (pixels 0, 1, 4, 5 and 2, 3, 6, 7).
__attribute__((target("avx2"))) inline __m256i lumaOf(__m256i low, __m256i high,
                                                      const Avx2Constants& k) {
    const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(low, k.lumaCoefficients),
                                           _mm256_madd_epi16(high, k.lumaCoefficients));
    return _mm256_srli_epi32(_mm256_add_epi32(sums, k.lumaOffset), lumaShift);
}

// Two pixels' words summed with the two beneath them, the block's sum in both halves.
__attribute__((target("avx2"))) inline __m256i blockSums(__m256i top, __m256i bottom) {
    const __m256i columns = _mm256_add_epi16(top, bottom);
    return _mm256_add_epi16(columns, _mm256_shuffle_epi32(columns, 0x4E));
}

// Four blocks' Cb and Cr, in order, from eight pixels of two rows.
__attribute__((target("avx2"))) inline __m256i chromaOf(__m256i topLow, __m256i topHigh,
                                                        __m256i bottomLow, __m256i bottomHigh,
                                                        const Avx2Constants& k) {
    const __m256i sums =
        _mm256_hadd_epi32(_mm256_madd_epi16(blockSums(topLow, bottomLow), k.chromaCoefficients),
                          _mm256_madd_epi16(blockSums(topHigh, bottomHigh), k.chromaCoefficients));
    return _mm256_srai_epi32(_mm256_add_epi32(sums, k.chromaOffset), chromaShift);
}

// 32 results of 32 bits each (four groups of eight, each in order) as 32 bytes in order.
__attribute__((target("avx2"))) inline __m256i narrow(__m256i a, __m256i b, __m256i c, __m256i d,
                                                      const Avx2Constants& k) {
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, k.order);
}

__attribute__((target("avx2"))) int convertAvx2(const std::uint8_t* bgra, int bgraStride, int width,
                                                int height, std::uint8_t* luma, int lumaStride,
                                                std::uint8_t* chroma, int chromaStride) {
    constexpr int step = 32;
    const int columns = width / step * step;
    if (columns == 0)
        return 0;
    const Avx2Constants k = avx2Constants();
    const __m256i zero = _mm256_setzero_si256();
    for (int row = 0; row + 1 < height; row += 2) {
        const std::uint8_t* top = bgra + static_cast<std::ptrdiff_t>(row) * bgraStride;
        const std::uint8_t* bottom = top + bgraStride;
        std::uint8_t* lumaTop = luma + static_cast<std::ptrdiff_t>(row) * lumaStride;
        std::uint8_t* lumaBottom = lumaTop + lumaStride;
        std::uint8_t* chromaRow = chroma + static_cast<std::ptrdiff_t>(row / 2) * chromaStride;
        for (int x = 0; x < columns; x += step) {
            __m256i topLuma[4], bottomLuma[4], blocks[4];
            for (int part = 0; part < 4; ++part) {
                const int offset = 4 * (x + 8 * part);
                const __m256i t =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + offset));
                const __m256i b =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + offset));
                const __m256i topLow = _mm256_unpacklo_epi8(t, zero);
                const __m256i topHigh = _mm256_unpackhi_epi8(t, zero);
                const __m256i bottomLow = _mm256_unpacklo_epi8(b, zero);
                const __m256i bottomHigh = _mm256_unpackhi_epi8(b, zero);
                topLuma[part] = lumaOf(topLow, topHigh, k);
                bottomLuma[part] = lumaOf(bottomLow, bottomHigh, k);
                blocks[part] = chromaOf(topLow, topHigh, bottomLow, bottomHigh, k);
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(lumaTop + x),
                                narrow(topLuma[0], topLuma[1], topLuma[2], topLuma[3], k));
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(lumaBottom + x),
                narrow(bottomLuma[0], bottomLuma[1], bottomLuma[2], bottomLuma[3], k));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(chromaRow + x),
                                narrow(blocks[0], blocks[1], blocks[2], blocks[3], k));
        }
    }
    return columns;
}

bool hasAvx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

#endif

} // namespace

void convertBGRAToNV12(const std::uint8_t* bgra, int bgraStride, int width, int height,
                       std::uint8_t* luma, int lumaStride, std::uint8_t* chroma, int chromaStride) {
    int done = 0;
#ifdef WEXI_BGRA_TO_NV12_AVX2
    if (hasAvx2())
        done = convertAvx2(bgra, bgraStride, width, height, luma, lumaStride, chroma, chromaStride);
#endif
    convertColumns(bgra, bgraStride, done, width, height, luma, lumaStride, chroma, chromaStride);
}

void convertBGRAToNV12Portable(const std::uint8_t* bgra, int bgraStride, int width, int height,
                               std::uint8_t* luma, int lumaStride, std::uint8_t* chroma,
                               int chromaStride) {
    convertColumns(bgra, bgraStride, 0, width, height, luma, lumaStride, chroma, chromaStride);
}

} // namespace wexi
