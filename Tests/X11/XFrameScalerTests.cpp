/*
 * Feeds pictures of known pixels through an XFrameScaler and checks the frames it writes. The
 * first test keeps one scaler through a series of captured sizes, calling captureResized before
 * each render, and compares every output pixel with the fitted picture or the black around it. The
 * second compares source and frame byte by byte where no scaling is needed but the rows differ in
 * alignment.
 */
#include "Platform/X11/XFrameScaler.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

struct Bgr {
    std::uint8_t b = 0, g = 0, r = 0;
};

// Rows are packed without padding, so a caller passes width * 4 as the source stride.
std::vector<std::uint8_t> solidPicture(X11Size size, Bgr colour) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size.width) * size.height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = colour.b;
        pixels[i + 1] = colour.g;
        pixels[i + 2] = colour.r;
        pixels[i + 3] = 0xff;
    }
    return pixels;
}

// Each channel may be off by 2, which leaves room for rounding in the scaling; the fourth byte is
// not compared.
bool near(const std::uint8_t* pixel, Bgr colour) {
    const auto close = [](std::uint8_t a, std::uint8_t b) { return std::abs(a - b) <= 2; };
    return close(pixel[0], colour.b) && close(pixel[1], colour.g) && close(pixel[2], colour.r);
}

struct Resize {
    const char* what;
    X11Size captured;
    X11Rect picture; // where the captured picture lands in the frame
    bool passesThrough;
};

// One scaler followed through a display's changes, as a stream follows them: each size after
// the first makes a scaler afresh, and frames come from a pool that hands back whatever a
// frame held before, so the bars must be painted every time.
TEST(XFrameScaler, EachCapturedSizeLandsFittedAndCentredBetweenBlackBars) {
    const X11Size output{64, 48};
    XFrameScaler scaler(output, {64, 48});
    // 128x48 halves to 64x24, leaving (48 - 24) / 2 = 12 rows above. 1x1000 would shrink to less
    // than a column, so it keeps one; centred at 31, it moves left to 28, a multiple of four.
    const Resize resizes[] = {
        {"the size the stream started with", {64, 48}, {0, 0, 64, 48}, true},
        {"wider: bars above and below", {128, 48}, {0, 12, 64, 24}, false},
        {"taller: bars beside, the left edge on four pixels", {48, 96}, {20, 0, 24, 48}, false},
        {"a sliver keeps one column", {1, 1000}, {28, 0, 1, 48}, false},
        {"the same shape, smaller: scaled up to fill", {32, 24}, {0, 0, 64, 48}, false},
        {"back to the start", {64, 48}, {0, 0, 64, 48}, true},
    };
    const int stride = alignedFrameStride(output.width);
    ASSERT_EQ(stride % 64, 0);
    ASSERT_EQ(scaler.frameStride(), stride);
    std::uint8_t shade = 0;
    for (const Resize& resize : resizes) {
        SCOPED_TRACE(resize.what);
        scaler.captureResized(resize.captured);
        EXPECT_EQ(scaler.passesThrough(), resize.passesThrough);
        const Bgr colour{static_cast<std::uint8_t>(40 + shade), 200,
                         static_cast<std::uint8_t>(90 - shade)};
        // Steps of 10 exceed the tolerance of 2, so a picture kept from the previous size would be
        // noticed.
        shade += 10;
        const std::vector<std::uint8_t> source = solidPicture(resize.captured, colour);
        // 0xab is 171, far from black and from every shade used, so a pixel left unwritten fails.
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(stride) * output.height, 0xab);
        scaler.render(source.data(), resize.captured.width * 4, frame.data());
        int wrong = 0;
        for (int y = 0; y < output.height; ++y)
            for (int x = 0; x < output.width; ++x) {
                const std::uint8_t* pixel = frame.data() + y * stride + x * 4;
                const bool inPicture = x >= resize.picture.x && x < resize.picture.right() &&
                                       y >= resize.picture.y && y < resize.picture.bottom();
                // Every mismatch is counted, but only the first three are printed, as red, green,
                // blue.
                if (!near(pixel, inPicture ? colour : Bgr{}) && wrong++ < 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(pixel[2]) << ","
                                  << int(pixel[1]) << "," << int(pixel[0]);
            }
        EXPECT_EQ(wrong, 0);
    }
}

// A frame whose rows would not be aligned is never the grab itself; its picture is copied
// unscaled, pixel for pixel.
TEST(XFrameScaler, UnalignedRowsAreCopiedAsTheyAre) {
    const X11Size size{100, 80};
    XFrameScaler scaler(size, size);
    scaler.captureResized(size);
    // A row takes 100 * 4 = 400 bytes, which is not a multiple of 64.
    EXPECT_FALSE(scaler.passesThrough());
    std::vector<std::uint8_t> source(static_cast<std::size_t>(size.width) * size.height * 4);
    // Each row starts 241 higher than the last, modulo 256, so no two of the 80 rows are alike and
    // a shifted row shows.
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint8_t>(i * 7 + i / 400);
    const int stride = scaler.frameStride();
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(stride) * size.height, 0xab);
    scaler.render(source.data(), size.width * 4, frame.data());
    int differing = 0;
    // Only the picture's bytes are compared, fourth channel included; padding at the end of a
    // frame row is ignored.
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width * 4; ++x)
            differing += frame[y * stride + x] != source[y * size.width * 4 + x];
    EXPECT_EQ(differing, 0);
}

} // namespace
} // namespace wexi
