/*
 * Builds pictures with known samples, packs them as YUYV, NV12 or JPEG bytes, passes those to
 * V4L2FrameConverter and measures the largest difference from the NV12 buffer that comes back.
 * Uncompressed video-range frames must match exactly, while full-range and JPEG frames are
 * compared with toVideoRange() of the source, within small tolerances. The later tests cover
 * refusal: a frame that cannot be used gives null and raises droppedFrames(), and a format that
 * cannot be used throws from the constructor. Several of them keep one converter through good and
 * bad frames, to show that it recovers.
 */
#include "Platform/Media/FFmpegHandles.hpp"
#include "Platform/V4L2/V4L2FrameConverter.hpp"

#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

namespace wexi {
namespace {

// A picture in the planar layout the tests build frames from: full-size luma, and chroma for
// each 2 x 2 block (4:2:0), so that every source layout can carry it without loss.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, cb, cr;

    // Rounds up so that an odd last column or row still has chroma: a width of 321 gives 161
    // samples.
    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
    std::uint8_t luma(int x, int row) const { return y[row * width + x]; }
    // Takes pixel coordinates, not chroma ones, and halves them: pixel (5, 3) reads column 2 of
    // chroma row 1. Callers that walk the chroma plane therefore pass x * 2 and row * 2.
    std::uint8_t blue(int x, int row) const { return cb[row / 2 * chromaWidth() + x / 2]; }
    std::uint8_t red(int x, int row) const { return cr[row / 2 * chromaWidth() + x / 2]; }
};

// Luma that changes from pixel to pixel and chroma that changes from block to block, within
// the video range.
Picture pattern(int width, int height) {
    Picture picture{width, height, {}, {}, {}};
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            // The remainder is 0 to 219, which keeps luma within 16 to 235. At x = 30 in row 1,
            // 210 + 13 = 223 leaves 3 and gives 19.
            picture.y.push_back(static_cast<std::uint8_t>(16 + (x * 7 + row * 13) % 220));
        }
    }
    for (int row = 0; row < picture.chromaHeight(); ++row) {
        for (int x = 0; x < picture.chromaWidth(); ++x) {
            // Chroma stays within 16 to 240. Cb counts up from 16 and Cr down from 240, so a
            // converter that swapped the two would be noticed at once.
            picture.cb.push_back(static_cast<std::uint8_t>(16 + (x * 5 + row * 3) % 225));
            picture.cr.push_back(static_cast<std::uint8_t>(240 - (x * 3 + row * 11) % 225));
        }
    }
    return picture;
}

// Packs two pixels into four bytes: Y, Cb, Y, Cr. Each row carries its own chroma, so both rows of
// a 2 x 2 block repeat the same values. The stride must be at least 4 bytes for each pair,
// counting an odd last pixel as a pair.
std::vector<std::uint8_t> yuyv(const Picture& picture, int stride) {
    // The filler stays in the row padding, where a converter that ignored the stride would pick it
    // up as picture.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stride) * picture.height, 0xEE);
    for (int row = 0; row < picture.height; ++row) {
        for (int x = 0; x < picture.width; x += 2) {
            std::uint8_t* pair = bytes.data() + row * stride + x * 2;
            pair[0] = picture.luma(x, row);
            pair[1] = picture.blue(x, row);
            // With an odd width the last pair has no second pixel, so the last one is repeated and
            // no read goes past the row.
            pair[2] = picture.luma(std::min(x + 1, picture.width - 1), row);
            pair[3] = picture.red(x, row);
        }
    }
    return bytes;
}

// Luma rows come first, then rows of interleaved chroma at the same stride. An odd width needs one
// byte more for chroma than for luma: 321 pixels have 161 pairs, or 322 bytes, so the stride must
// be at least that.
std::vector<std::uint8_t> nv12(const Picture& picture, int stride) {
    std::vector<std::uint8_t> bytes(
        static_cast<std::size_t>(stride) * (picture.height + picture.chromaHeight()), 0xEE);
    for (int row = 0; row < picture.height; ++row) {
        std::copy_n(picture.y.begin() + row * picture.width, picture.width,
                    bytes.begin() + row * stride);
    }
    // The chroma plane begins after the padded luma rows, so its offset is counted in strides and
    // not in widths.
    std::uint8_t* chroma = bytes.data() + static_cast<std::size_t>(stride) * picture.height;
    for (int row = 0; row < picture.chromaHeight(); ++row) {
        for (int x = 0; x < picture.chromaWidth(); ++x) {
            chroma[row * stride + x * 2] = picture.cb[row * picture.chromaWidth() + x];
            chroma[row * stride + x * 2 + 1] = picture.cr[row * picture.chromaWidth() + x];
        }
    }
    return bytes;
}

// The largest difference between the picture and what the converter made of it, per plane.
struct Difference {
    int luma = 0;
    int chroma = 0;
};

// Keeps the maximum and not an average, so one wrong sample is enough to fail a test. The buffer
// must be at least as large as the expected picture, since only the latter bounds the loops.
Difference compare(const Picture& expected, const PixelBuffer& actual) {
    Difference difference;
    for (int row = 0; row < expected.height; ++row) {
        for (int x = 0; x < expected.width; ++x) {
            // The buffer's rows may be padded too, so they are stepped by its own stride, while
            // the picture's rows are packed tightly.
            difference.luma =
                std::max(difference.luma, std::abs(actual.plane(0)[row * actual.stride(0) + x] -
                                                   expected.luma(x, row)));
        }
    }
    for (int row = 0; row < expected.chromaHeight(); ++row) {
        for (int x = 0; x < expected.chromaWidth(); ++x) {
            const std::uint8_t* pair = actual.plane(1) + row * actual.stride(1) + x * 2;
            difference.chroma =
                std::max({difference.chroma, std::abs(pair[0] - expected.blue(x * 2, row * 2)),
                          std::abs(pair[1] - expected.red(x * 2, row * 2))});
        }
    }
    return difference;
}

// The stride is in bytes. JPEG callers pass 0, as compressed data has no rows.
V4L2StreamFormat streamFormat(std::uint32_t fourcc, int width, int height, int stride,
                              YCbCrRange range = YCbCrRange::video) {
    V4L2StreamFormat format;
    format.fourcc = fourcc;
    format.width = static_cast<std::uint32_t>(width);
    format.height = static_cast<std::uint32_t>(height);
    format.bytesPerLine = static_cast<std::uint32_t>(stride);
    format.range = range;
    return format;
}

// A JPEG of the picture as a camera makes it: 4:2:2 or 4:2:0, full-range codes.
std::vector<std::uint8_t> jpeg(const Picture& picture,
                               AVPixelFormat sampling = AV_PIX_FMT_YUVJ422P) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    CodecContextHandle context(avcodec_alloc_context3(codec));
    context->width = picture.width;
    context->height = picture.height;
    context->pix_fmt = sampling;
    context->time_base = {1, 30};
    // Turns on a fixed quantiser, and the values below set it to 1, the finest, so that little of
    // the difference measured later comes from the encoder. The quality fields are in lambda
    // units, hence the factor, while qmin and qmax are plain quantisers.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * 1;
    context->qmin = context->qmax = 1;
    checkFFmpeg(avcodec_open2(context.get(), codec, nullptr), "open JPEG encoder");
    FrameHandle frame = makeFrame();
    frame->width = picture.width;
    frame->height = picture.height;
    frame->format = sampling;
    frame->quality = FF_QP2LAMBDA * 1;
    // Needs the size and format set above to work out the planes. The rows it allocates may be
    // wider than the picture, which is why the copies below go by linesize.
    checkFFmpeg(av_frame_get_buffer(frame.get(), 0), "picture");
    const bool halfHeight = sampling == AV_PIX_FMT_YUVJ420P;
    for (int row = 0; row < picture.height; ++row) {
        for (int x = 0; x < picture.width; ++x) {
            frame->data[0][row * frame->linesize[0] + x] = picture.luma(x, row);
        }
    }
    for (int row = 0; row < (halfHeight ? picture.chromaHeight() : picture.height); ++row) {
        for (int x = 0; x < picture.chromaWidth(); ++x) {
            // A 4:2:2 frame has a chroma row for each picture row, and blue() and red() halve the
            // row themselves, so rows 0 and 1 get the same samples. In 4:2:0 chroma row 3 is taken
            // from picture row 6.
            const int sourceRow = halfHeight ? row * 2 : row;
            frame->data[1][row * frame->linesize[1] + x] = picture.blue(x * 2, sourceRow);
            frame->data[2][row * frame->linesize[2] + x] = picture.red(x * 2, sourceRow);
        }
    }
    PacketHandle packet = makePacket();
    checkFFmpeg(avcodec_send_frame(context.get(), frame.get()), "encode");
    // JPEG pictures do not depend on each other, so the packet is ready after one frame, without
    // flushing the encoder.
    checkFFmpeg(avcodec_receive_packet(context.get(), packet.get()), "receive");
    // Copies the bytes out, since the packet is released when the function returns.
    return {packet->data, packet->data + packet->size};
}

// Flat blocks of 16 x 16 pixels: JPEG keeps them nearly exact.
Picture blocks(int width, int height) {
    Picture picture{width, height, {}, {}, {}};
    const auto level = [](int x, int row, int salt) {
        // The divisions make the value constant within a block, and it stays between 40 and 219.
        // At x = 20, row 0 and salt 50 it is 40 + 37 + 50 = 127. The salt keeps the three planes
        // apart.
        return static_cast<std::uint8_t>(40 + ((x / 16) * 37 + (row / 16) * 59 + salt) % 180);
    };
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            picture.y.push_back(level(x, row, 0));
        }
    }
    for (int row = 0; row < picture.chromaHeight(); ++row) {
        for (int x = 0; x < picture.chromaWidth(); ++x) {
            // Doubling the coordinates makes the chroma steps fall on the same 16-pixel borders as
            // the luma steps.
            picture.cb.push_back(level(x * 2, row * 2, 50));
            picture.cr.push_back(level(x * 2, row * 2, 90));
        }
    }
    return picture;
}

// The same picture with full-range codes taken to the video range.
Picture toVideoRange(Picture picture) {
    for (auto& value : picture.y) {
        // Maps 0 to 16 and 255 to 235.
        value = static_cast<std::uint8_t>(std::lround(16 + value * 219.0 / 255));
    }
    for (auto* plane : {&picture.cb, &picture.cr}) {
        for (auto& value : *plane) {
            // Chroma is scaled around its neutral value: 128 stays, 255 becomes 239.56 and rounds
            // to 240, and 0 becomes 16.
            value = static_cast<std::uint8_t>(std::lround(128 + (value - 128) * 224.0 / 255));
        }
    }
    return picture;
}

TEST(V4L2FrameConverterTests, UncompressedFramesBecomeTheSameNV12Picture) {
    const struct {
        std::uint32_t fourcc;
        int width, height, stride;
    } cases[] = {
        {V4L2_PIX_FMT_YUYV, 640, 480, 1280},
        {V4L2_PIX_FMT_YUYV, 320, 241, 704}, // odd height, padded rows
        {V4L2_PIX_FMT_YUYV, 1920, 1080, 3840},
        {V4L2_PIX_FMT_NV12, 640, 480, 640},
        {V4L2_PIX_FMT_NV12, 321, 241, 384}, // odd sides, padded rows
        {V4L2_PIX_FMT_NV12, 2, 2, 2},
    };
    // The source already has the chroma resolution and range of the result, so nothing needs
    // rounding and the differences must be exactly 0.
    for (const auto& test : cases) {
        SCOPED_TRACE(testing::Message() << test.width << "x" << test.height << " stride "
                                        << test.stride << " fourcc " << test.fourcc);
        const Picture picture = pattern(test.width, test.height);
        const auto bytes = test.fourcc == V4L2_PIX_FMT_YUYV ? yuyv(picture, test.stride)
                                                            : nv12(picture, test.stride);
        V4L2FrameConverter converter(
            streamFormat(test.fourcc, test.width, test.height, test.stride));
        const auto converted = converter.convert(bytes.data(), bytes.size());
        ASSERT_NE(converted, nullptr);
        EXPECT_EQ(converted->format(), PixelFormat::nv12);
        EXPECT_EQ(converted->range(), YCbCrRange::video);
        EXPECT_EQ(converted->width(), test.width);
        EXPECT_EQ(converted->height(), test.height);
        const Difference difference = compare(picture, *converted);
        EXPECT_EQ(difference.luma, 0);
        EXPECT_EQ(difference.chroma, 0);
        EXPECT_EQ(converter.droppedFrames(), 0u);
    }
}

TEST(V4L2FrameConverterTests, FullRangeFramesAreTakenToTheVideoRange) {
    Picture picture = pattern(64, 32);
    // pattern() stays within 16 to 235, so the two ends of the full range are put in by hand to
    // check where they land.
    picture.y[0] = 0;
    picture.y[1] = 255;
    for (const std::uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12}) {
        SCOPED_TRACE(fourcc);
        const int stride = fourcc == V4L2_PIX_FMT_YUYV ? 128 : 64;
        const auto bytes =
            fourcc == V4L2_PIX_FMT_YUYV ? yuyv(picture, stride) : nv12(picture, stride);
        V4L2FrameConverter converter(streamFormat(fourcc, 64, 32, stride, YCbCrRange::full));
        const auto converted = converter.convert(bytes.data(), bytes.size());
        ASSERT_NE(converted, nullptr);
        EXPECT_NEAR(converted->plane(0)[0], 16, 1);
        EXPECT_NEAR(converted->plane(0)[1], 235, 1);
        // The tolerance of 1 leaves room for a converter that rounds differently from
        // toVideoRange().
        const Difference difference = compare(toVideoRange(picture), *converted);
        EXPECT_LE(difference.luma, 1);
        EXPECT_LE(difference.chroma, 1);
    }
}

TEST(V4L2FrameConverterTests, JPEGFramesDecodeToTheirPictureInTheVideoRange) {
    const struct {
        int width, height;
        AVPixelFormat sampling;
    } cases[] = {
        {640, 480, AV_PIX_FMT_YUVJ422P},
        {640, 480, AV_PIX_FMT_YUVJ420P},
        {321, 242, AV_PIX_FMT_YUVJ422P}, // odd width
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(testing::Message() << test.width << "x" << test.height);
        const Picture picture = blocks(test.width, test.height);
        const auto bytes = jpeg(picture, test.sampling);
        // Both codes are given the same bytes and must decode alike.
        for (const std::uint32_t fourcc : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG}) {
            V4L2FrameConverter converter(streamFormat(fourcc, test.width, test.height, 0));
            const auto converted = converter.convert(bytes.data(), bytes.size());
            ASSERT_NE(converted, nullptr);
            EXPECT_EQ(converted->range(), YCbCrRange::video);
            const Difference difference = compare(toVideoRange(picture), *converted);
            // Block edges are where JPEG and the chroma filters smear.
            EXPECT_LE(difference.luma, 4);
            EXPECT_LE(difference.chroma, 6);
        }
    }
}

TEST(V4L2FrameConverterTests, FramesThatAreNotWholeAreDroppedAndCounted) {
    const Picture picture = blocks(320, 240);
    const auto good = jpeg(picture);
    const auto smaller = jpeg(blocks(160, 120));
    const auto larger = jpeg(blocks(640, 480));
    auto truncated = good;
    // The start marker survives but the end marker and half of the data are gone.
    truncated.resize(good.size() / 2);
    auto noStart = good;
    // A JPEG starts with the bytes FF D8; this breaks the second.
    noStart[1] = 0x00;
    auto noEnd = good;
    // Removes just the two bytes of the end marker, so the picture data itself is complete.
    noEnd.resize(good.size() - 2);
    auto padded = good; // padding after the end marker is fine
    padded.resize(good.size() + 40, 0);
    // A header that claims an enormous picture.
    auto enormous = good;
    // Looks for the frame header, FF C0. After the marker come two bytes of length and one of
    // precision, so offsets 5 to 8 hold the height and width, which become 65535 each. The loop
    // bound keeps those writes inside the data.
    for (std::size_t at = 0; at + 8 < enormous.size(); ++at) {
        if (enormous[at] == 0xFF && enormous[at + 1] == 0xC0) {
            enormous[at + 5] = enormous[at + 6] = enormous[at + 7] = enormous[at + 8] = 0xFF;
            break;
        }
    }
    const struct {
        const char* name;
        const std::vector<std::uint8_t>& bytes;
        bool kept;
    } cases[] = {
        {"cut in half", truncated, false},        {"no start marker", noStart, false},
        {"no end marker", noEnd, false},          {"another size (smaller)", smaller, false},
        {"another size (larger)", larger, false}, {"enormous header", enormous, false},
        {"padded after its end", padded, true},   {"whole", good, true},
    };
    // One converter takes all the cases in turn, and the good frames come last, so anything left
    // behind by a broken frame would show in them.
    V4L2FrameConverter converter(streamFormat(V4L2_PIX_FMT_MJPEG, 320, 240, 0));
    std::uint64_t dropped = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto converted = converter.convert(test.bytes.data(), test.bytes.size());
        EXPECT_EQ(converted != nullptr, test.kept);
        dropped += test.kept ? 0 : 1;
        EXPECT_EQ(converter.droppedFrames(), dropped);
    }
    // A whole frame after the broken ones decodes as before.
    const auto after = converter.convert(good.data(), good.size());
    ASSERT_NE(after, nullptr);
    EXPECT_LE(compare(toVideoRange(picture), *after).luma, 4);

    const auto frame = yuyv(pattern(64, 32), 128);
    V4L2FrameConverter packed(streamFormat(V4L2_PIX_FMT_YUYV, 64, 32, 128));
    // A single missing byte is enough for a drop, and so is an empty buffer with a null pointer;
    // both are counted.
    EXPECT_EQ(packed.convert(frame.data(), frame.size() - 1), nullptr);
    EXPECT_EQ(packed.convert(nullptr, 0), nullptr);
    EXPECT_EQ(packed.droppedFrames(), 2u);
    // The odd height matters: 31 luma and 16 chroma rows of 64 bytes make 3008. A size check that
    // rounded the chroma rows down to 15 would ask for 2944 and accept the short frame.
    const auto planar = nv12(pattern(64, 31), 64);
    V4L2FrameConverter semiPlanar(streamFormat(V4L2_PIX_FMT_NV12, 64, 31, 64));
    EXPECT_EQ(semiPlanar.convert(planar.data(), planar.size() - 1), nullptr);
    EXPECT_NE(semiPlanar.convert(planar.data(), planar.size()), nullptr);
    EXPECT_EQ(semiPlanar.droppedFrames(), 1u);
}

TEST(V4L2FrameConverterTests, DamagedJPEGDataNeverCrashesTheConverter) {
    const auto good = jpeg(blocks(320, 240));
    V4L2FrameConverter converter(streamFormat(V4L2_PIX_FMT_MJPEG, 320, 240, 0));
    // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 random(21);
    for (int round = 0; round < 300; ++round) {
        auto bytes = good;
        // Between 1 and 20 bytes are overwritten, and every third round is also cut to a random
        // length, which may be 0.
        const int flips = 1 + round % 20;
        for (int flip = 0; flip < flips; ++flip) {
            bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        }
        if (round % 3 == 0) {
            bytes.resize(random() % bytes.size());
        }
        const auto converted = converter.convert(bytes.data(), bytes.size());
        // Either outcome is allowed, as damage to the picture data can still decode. What does
        // come back must have the size of the stream, even if the header was hit.
        if (converted) {
            EXPECT_EQ(converted->width(), 320);
            EXPECT_EQ(converted->height(), 240);
        }
    }
    EXPECT_GT(converter.droppedFrames(), 0u);
    EXPECT_NE(converter.convert(good.data(), good.size()), nullptr);
}

TEST(V4L2FrameConverterTests, AFrameIsDroppedWhileEveryPictureIsStillHeld) {
    const auto frame = yuyv(pattern(64, 32), 128);
    // The second argument limits the converter to two pictures at a time.
    V4L2FrameConverter converter(streamFormat(V4L2_PIX_FMT_YUYV, 64, 32, 128), 2);
    auto first = converter.convert(frame.data(), frame.size());
    auto second = converter.convert(frame.data(), frame.size());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(converter.convert(frame.data(), frame.size()), nullptr);
    EXPECT_EQ(converter.droppedFrames(), 1u);
    // Letting go of one picture frees its place. The bytes are the same in each call, so only the
    // held pictures decide whether a frame is dropped.
    first.reset();
    EXPECT_NE(converter.convert(frame.data(), frame.size()), nullptr);
}

TEST(V4L2FrameConverterTests, RefusesFormatsItCannotConvert) {
    // 192 bytes are right for 64 pixels of 3 bytes, which leaves the pixel format as the reason
    // for the refusal. The second case has a supported format but no width.
    EXPECT_THROW(V4L2FrameConverter(streamFormat(v4l2_fourcc('R', 'G', 'B', '3'), 64, 32, 192)),
                 std::invalid_argument);
    EXPECT_THROW(V4L2FrameConverter(streamFormat(V4L2_PIX_FMT_YUYV, 0, 32, 0)),
                 std::invalid_argument);
}

} // namespace
} // namespace wexi
