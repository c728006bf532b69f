/*
 * Composes one picture on the CPU: the constructor checks that the three buffers fit together, and
 * run() then walks the overlay's coverage bands from top to bottom. A BGRA source is copied around
 * the covered spans and blended inside them, while a two-plane source is converted row by row and
 * then blended in place. Both paths blend through one function pointer, chosen at start-up for the
 * processor. The vector versions and the scalar one use the same rounding, so a pixel's result
 * does not depend on which of them handles it.
 */
#include "RecorderMacCore/Markup/VideoFrameRenderTask.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace wexi {

namespace {

// round(value / 255) for value in 0...65025, without a division.
inline unsigned divideBy255(unsigned value) {
    // For 128 × 127 = 16256 this gives 16384, then (16384 + 64) >> 8 = 64, the rounding of 63.75.
    // The largest input makes an intermediate sum of 65407, which still fits 16 bits; the vector
    // versions depend on that.
    value += 128;
    return (value + (value >> 8)) >> 8;
}

// One pixel of source-over: overlay + destination × (255 − overlay alpha) / 255, rounded. With
// premultiplied colours no channel can exceed 255.
inline void blendPixel(const std::uint8_t* under, const std::uint8_t* over, std::uint8_t* out) {
    // Byte 3 is alpha, and it is blended like the colours, so an opaque destination stays opaque.
    // Example: 200 under a premultiplied 64 with alpha 128 gives 64 + round(200 × 127 / 255) =
    // 164.
    const unsigned remaining = 255u - over[3];
    for (int c = 0; c < 4; ++c)
        out[c] = static_cast<std::uint8_t>(over[c] + divideBy255(under[c] * remaining));
}

// `count` pixels of `over` laid over `under` into `out`; `out` may be `under`.
void blendSpanSSE2(const std::uint8_t* under, const std::uint8_t* over, std::uint8_t* out,
                   int count) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(128);
    for (; i + 4 <= count; i += 4) {
        // The loads and stores are the unaligned kind because a span may begin at any pixel.
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(over + i * 4));
        // Most of a stroke's tiles are empty or solid: those four pixels need no arithmetic.
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(o, zero)) == 0xFFFF) {
            // When blending in place the pixels are already there, and memcpy must not be given
            // overlapping ranges.
            if (out != under)
                std::memcpy(out + i * 4, under + i * 4, 16);
            continue;
        }
        // Keeps only the alpha bytes, the top byte of each little-endian pixel; if all four are
        // 255 nothing below shows through and the overlay is stored as it is.
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(o, opaque), opaque)) == 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), o);
            continue;
        }
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(under + i * 4));
        // Widens bytes to 16-bit lanes, two pixels in each half, to make room for the products.
        const __m128i oLow = _mm_unpacklo_epi8(o, zero);
        const __m128i oHigh = _mm_unpackhi_epi8(o, zero);
        // Selector 0xFF repeats word 3, the alpha, over all four words of a pixel; the low shuffle
        // serves the first pixel and the high shuffle the second.
        const __m128i alphaLow = _mm_shufflehi_epi16(_mm_shufflelo_epi16(oLow, 0xFF), 0xFF);
        const __m128i alphaHigh = _mm_shufflehi_epi16(_mm_shufflelo_epi16(oHigh, 0xFF), 0xFF);
        // The product is at most 255 × 255 = 65025, so the low 16 bits that mullo keeps are the
        // whole result.
        __m128i low = _mm_mullo_epi16(_mm_unpacklo_epi8(u, zero), _mm_sub_epi16(full, alphaLow));
        __m128i high = _mm_mullo_epi16(_mm_unpackhi_epi8(u, zero), _mm_sub_epi16(full, alphaHigh));
        low = _mm_add_epi16(low, half);
        high = _mm_add_epi16(high, half);
        // The same steps as divideBy255 in each lane. The shifts must be logical, since lanes
        // above 32767 would count as negative in an arithmetic one.
        low = _mm_srli_epi16(_mm_add_epi16(low, _mm_srli_epi16(low, 8)), 8);
        high = _mm_srli_epi16(_mm_add_epi16(high, _mm_srli_epi16(high, 8)), 8);
        low = _mm_add_epi16(low, oLow);
        high = _mm_add_epi16(high, oHigh);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_packus_epi16(low, high));
    }
#endif
    // Takes the pixels left after the groups of four, or the whole span when SSE2 is not compiled
    // in. With 7 pixels, one vector step is followed by three rounds here.
    for (; i < count; ++i)
        blendPixel(under + i * 4, over + i * 4, out + i * 4);
}

#if defined(__x86_64__)
// The same with eight pixels a step, for processors that have AVX2.
__attribute__((target("avx2"))) void
blendSpanAVX2(const std::uint8_t* under, const std::uint8_t* over, std::uint8_t* out, int count) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const __m256i full = _mm256_set1_epi16(255);
    const __m256i half = _mm256_set1_epi16(128);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(over + i * 4));
        // The mask has one bit for each of the 32 bytes, so all bits set reads as -1 in a signed
        // int.
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(o, zero)) == -1) {
            if (out != under)
                std::memcpy(out + i * 4, under + i * 4, 32);
            continue;
        }
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(o, opaque), opaque)) == -1) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), o);
            continue;
        }
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(under + i * 4));
        const __m256i oLow = _mm256_unpacklo_epi8(o, zero);
        const __m256i oHigh = _mm256_unpackhi_epi8(o, zero);
        const __m256i alphaLow = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(oLow, 0xFF), 0xFF);
        const __m256i alphaHigh = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(oHigh, 0xFF), 0xFF);
        __m256i low =
            _mm256_mullo_epi16(_mm256_unpacklo_epi8(u, zero), _mm256_sub_epi16(full, alphaLow));
        __m256i high =
            _mm256_mullo_epi16(_mm256_unpackhi_epi8(u, zero), _mm256_sub_epi16(full, alphaHigh));
        low = _mm256_add_epi16(low, half);
        high = _mm256_add_epi16(high, half);
        low = _mm256_srli_epi16(_mm256_add_epi16(low, _mm256_srli_epi16(low, 8)), 8);
        high = _mm256_srli_epi16(_mm256_add_epi16(high, _mm256_srli_epi16(high, 8)), 8);
        low = _mm256_add_epi16(low, oLow);
        high = _mm256_add_epi16(high, oHigh);
        // Unpacking and packing both work within each 128-bit half, so the order is kept.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4),
                            _mm256_packus_epi16(low, high));
    }
    // Up to seven pixels remain: of 15, eight are done above, four in an SSE2 step and three
    // singly.
    blendSpanSSE2(under + i * 4, over + i * 4, out + i * 4, count - i);
}
#endif

using BlendSpan = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, int);

BlendSpan chooseBlendSpan() {
#if defined(__x86_64__)
    // The AVX2 function is compiled for that instruction set by its own attribute, so it may be
    // called only after this check; elsewhere it would stop on an illegal instruction.
    if (__builtin_cpu_supports("avx2"))
        return blendSpanAVX2;
#endif
    return blendSpanSSE2;
}

// Set during static initialisation, so run() must not be called from another file's static
// initialiser, which could find the pointer still null.
const BlendSpan blendSpan = chooseBlendSpan();

// Rows [top, bottom) of a BGRA picture copied whole: one copy when the strides agree.
void copyRows(const PixelBuffer& source, PixelBuffer& destination, int top, int bottom) {
    // Happens when a band starts at the first row, touches the band before it or ends at the last
    // row.
    if (top >= bottom)
        return;
    const auto rowBytes = static_cast<std::size_t>(source.width()) * 4;
    const auto sourceStride = static_cast<std::size_t>(source.stride(0));
    const auto destinationStride = static_cast<std::size_t>(destination.stride(0));
    const std::uint8_t* in = source.plane(0) + static_cast<std::size_t>(top) * sourceStride;
    std::uint8_t* out = destination.plane(0) + static_cast<std::size_t>(top) * destinationStride;
    if (sourceStride == destinationStride) {
        // The last row counts only its pixels, so nothing is read or written past them, where
        // padding need not exist. Three rows of 1920 pixels at stride 8192 take 2 × 8192 + 7680 =
        // 24064 bytes.
        std::memcpy(out, in, static_cast<std::size_t>(bottom - top - 1) * sourceStride + rowBytes);
        return;
    }
    for (int y = top; y < bottom; ++y, in += sourceStride, out += destinationStride)
        std::memcpy(out, in, rowBytes);
}

// BT.709 YCbCr to R'G'B' in 16.16 fixed point, for each range.
struct YCbCrMatrix {
    // Subtracted from luma before scaling. The two green factors are stored positive and
    // subtracted in convertRow.
    int lumaOffset;
    int lumaScale;
    int crToRed;
    int cbToGreen;
    int crToGreen;
    int cbToBlue;
};

constexpr int fixedOne = 1 << 16;

// Rounds to the nearest step, halves away from zero, because the cast alone truncates:
// fixed(1.5748) is 103206.
constexpr int fixed(double value) {
    return static_cast<int>(value * fixedOne + (value < 0 ? -0.5 : 0.5));
}

// Video range: luma 16-235, chroma 16-240 (scaled by 255/219 and 255/224).
constexpr YCbCrMatrix videoRange{16,
                                 fixed(255.0 / 219.0),
                                 fixed(1.5748 * 255.0 / 224.0),
                                 fixed(0.1873242729306487 * 255.0 / 224.0),
                                 fixed(0.4681242729306488 * 255.0 / 224.0),
                                 fixed(1.8556 * 255.0 / 224.0)};
constexpr YCbCrMatrix fullRange{0,
                                fixedOne,
                                fixed(1.5748),
                                fixed(0.1873242729306487),
                                fixed(0.4681242729306488),
                                fixed(1.8556)};

// Adds half a unit before the shift to round to nearest. The clamp is needed because luma outside
// the nominal range, or strong chroma, can land below 0 or above 255.
inline std::uint8_t clampByte(int fixedValue) {
    const int value = (fixedValue + fixedOne / 2) >> 16;
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Converts one row to opaque BGRA. Video-range luma 235 with neutral chroma 128 gives 219 × 76309,
// which rounds to 255 in all three colours.
void convertRow(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint8_t* out, int width,
                const YCbCrMatrix& m) {
    for (int x = 0; x < width; ++x) {
        const int y = (luma[x] - m.lumaOffset) * m.lumaScale;
        // Two neighbouring pixels share one interleaved Cb, Cr pair: x = 4 and x = 5 both read
        // bytes 4 and 5.
        const int cb = chroma[(x / 2) * 2] - 128;
        const int cr = chroma[(x / 2) * 2 + 1] - 128;
        out[x * 4 + 0] = clampByte(y + m.cbToBlue * cb);
        out[x * 4 + 1] = clampByte(y - m.cbToGreen * cb - m.crToGreen * cr);
        out[x * 4 + 2] = clampByte(y + m.crToRed * cr);
        out[x * 4 + 3] = 255;
    }
}

} // namespace

VideoFrameRenderTask::VideoFrameRenderTask(std::shared_ptr<const PixelBuffer> source,
                                           std::shared_ptr<const MarkupRenderedSurface> overlay,
                                           std::shared_ptr<PixelBuffer> destination)
    : source_(std::move(source)), overlay_(std::move(overlay)),
      destination_(std::move(destination)) {
    // Tests the members, as the parameters were moved from, and comes first because the size
    // checks dereference all three.
    if (!source_ || !overlay_ || !destination_)
        throw std::invalid_argument("a composition needs a source, an overlay and a destination");
    if (source_->width() != overlay_->width() || source_->height() != overlay_->height() ||
        destination_->width() != source_->width() || destination_->height() != source_->height())
        throw std::invalid_argument("a composition's pictures differ in size");
    if (destination_->format() != PixelFormat::bgra)
        throw std::invalid_argument("a composition's destination must be BGRA");
}

void VideoFrameRenderTask::run() const {
    const PixelBuffer& source = *source_;
    PixelBuffer& destination = *destination_;
    const int width = source.width();
    const int height = source.height();
    const std::uint8_t* overlay = overlay_->pixels();
    const auto overlayStride = static_cast<std::size_t>(overlay_->bytesPerRow());
    const auto& bands = overlay_->coverage();
    const auto rowOf = [](auto* plane, int stride, int y) {
        return plane + static_cast<std::ptrdiff_t>(y) * stride;
    };

    if (source.format() == PixelFormat::bgra) {
        // Rows without drawing are copied, and in rows with drawing what lies between the spans:
        // only the covered tiles are blended.
        int y = 0;
        // Bands must be sorted and must not overlap, as must the spans in a band: y and x only
        // move forward, and a span starting left of x would turn the copy length into a huge
        // unsigned number. With one band of rows 20 to 30 in a picture of 100, rows 0-19 are
        // copied, 20-29 blended and 30-99 copied.
        for (const auto& band : bands) {
            copyRows(source, destination, y, band.top);
            for (y = band.top; y < band.bottom; ++y) {
                const std::uint8_t* in = rowOf(source.plane(0), source.stride(0), y);
                std::uint8_t* out = rowOf(destination.plane(0), destination.stride(0), y);
                const std::uint8_t* over = overlay + static_cast<std::size_t>(y) * overlayStride;
                int x = 0;
                for (const auto& span : band.spans) {
                    // Copies the gap before the span. At width 1920 with one span 64 to 128, this
                    // copies 64 pixels, the blend covers 64 and the copy after the loop takes
                    // 1792.
                    std::memcpy(out + x * 4, in + x * 4,
                                static_cast<std::size_t>(span.left - x) * 4);
                    blendSpan(in + span.left * 4, over + span.left * 4, out + span.left * 4,
                              span.right - span.left);
                    x = span.right;
                }
                std::memcpy(out + x * 4, in + x * 4, static_cast<std::size_t>(width - x) * 4);
            }
        }
        // Copies what lies below the last band, or the whole picture when there are no bands.
        copyRows(source, destination, y, height);
        return;
    }

    const YCbCrMatrix& matrix = source.range() == YCbCrRange::full ? fullRange : videoRange;
    auto band = bands.begin();
    for (int y = 0; y < height; ++y) {
        std::uint8_t* out = rowOf(destination.plane(0), destination.stride(0), y);
        // The full row is converted before any blending, since the spans below use the converted
        // pixels as their background. Chroma has half the rows, so rows 6 and 7 both read chroma
        // row 3.
        convertRow(rowOf(source.plane(0), source.stride(0), y),
                   rowOf(source.plane(1), source.stride(1), y / 2), out, width, matrix);
        // Bottom is exclusive, so a band is passed once y reaches it; the iterator never goes
        // back, which keeps the search cheap over the whole picture.
        while (band != bands.end() && band->bottom <= y)
            ++band;
        if (band == bands.end() || band->top > y)
            continue;
        const std::uint8_t* over = overlay + static_cast<std::size_t>(y) * overlayStride;
        for (const auto& span : band->spans) {
            // Blends in place, with the destination also serving as the lower picture.
            blendSpan(out + span.left * 4, over + span.left * 4, out + span.left * 4,
                      span.right - span.left);
        }
    }
}

} // namespace wexi
