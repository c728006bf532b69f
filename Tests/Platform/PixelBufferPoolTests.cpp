/*
 * Checks how PixelBufferPool lends out pictures, takes them back and limits how many are out at
 * once, along with the picture layout and copying it relies on. A picture counts as in use until
 * its last shared pointer is gone, and then its memory can be lent again. The limit is passed with
 * each request, and a request beyond it gets null. Pictures may outlive the pool that lent them.
 */
#include "Platform/Base/PixelBufferPool.hpp"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

TEST(PixelBufferPoolTest, APictureLetGoOfComesBackAndIsHandedOutAgain) {
    PixelBufferPool pool({PixelFormat::bgra, 64, 32});
    auto first = pool.createPixelBuffer(2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->format(), PixelFormat::bgra);
    EXPECT_EQ(first->width(), 64);
    EXPECT_EQ(first->height(), 32);
    const PixelBuffer* address = first.get();
    // Held by a frame as a shared const picture, as consumers keep it.
    std::shared_ptr<const PixelBuffer> held = first;
    // Dropping this pointer returns nothing yet, because held shares ownership of the same
    // picture.
    first.reset();
    EXPECT_EQ(pool.buffersInUse(), 1u);
    held.reset();
    EXPECT_EQ(pool.buffersInUse(), 0u);
    // The same address shows that the returned picture was reused and no new one was made.
    EXPECT_EQ(pool.createPixelBuffer(2).get(), address);
}

TEST(PixelBufferPoolTest, NoMorePicturesThanTheThresholdAreOutAtOnce) {
    PixelBufferPool pool({PixelFormat::nv12, 16, 16, YCbCrRange::full});
    std::vector<std::shared_ptr<PixelBuffer>> out;
    for (int i = 0; i < 3; ++i)
        out.push_back(pool.createPixelBuffer(3));
    // Three are out and the limit is 3, so the fourth request gets null, not an exception.
    EXPECT_EQ(pool.createPixelBuffer(3), nullptr);
    EXPECT_EQ(out.back()->range(), YCbCrRange::full);
    // A picture coming back on another thread makes room.
    std::thread([picture = std::move(out.back())]() mutable { picture.reset(); }).join();
    // The last entry was moved from and is already null, so removing it returns no picture. The
    // room comes from the thread alone: two are out, and a third fits.
    out.pop_back();
    EXPECT_NE(pool.createPixelBuffer(3), nullptr);
}

TEST(PixelBufferPoolTest, StockedPicturesThatFitAreHandedOutFirst) {
    PixelBufferPool pool({PixelFormat::bgra, 64, 32});
    const auto fits = PixelBuffer::makeResident(PixelFormat::bgra, 64, 32);
    const PixelBuffer* address = fits.get();
    // Offers one match, one of the wrong width, one of the wrong format and a null; only the match
    // may be taken in.
    pool.stock({fits, PixelBuffer::makeResident(PixelFormat::bgra, 32, 32),
                PixelBuffer::makeResident(PixelFormat::nv12, 64, 32), nullptr});
    auto first = pool.createPixelBuffer(2);
    EXPECT_EQ(first.get(), address);
    EXPECT_TRUE(PixelBufferPool::isPooled(first));
    // The others were not taken in: the next one is new, and the threshold still holds.
    auto second = pool.createPixelBuffer(2);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second.get(), address);
    EXPECT_EQ(second->width(), 64);
    // The stocked picture counts towards the limit like a new one, so with two out the third
    // request fails.
    EXPECT_EQ(pool.createPixelBuffer(2), nullptr);
}

TEST(PixelBufferPoolTest, AResidentPictureIsLaidOutAsAnyOtherAndClear) {
    struct Case {
        PixelFormat format;
        int width;
        int height;
    };
    // Odd sizes are included because nv12 chroma covers pixels in pairs and has to round up.
    for (const Case& c : {Case{PixelFormat::bgra, 33, 7}, Case{PixelFormat::nv12, 7, 5},
                          Case{PixelFormat::nv12, 1920, 1080}}) {
        const auto resident =
            PixelBuffer::makeResident(c.format, c.width, c.height, YCbCrRange::full);
        const auto heap = PixelBuffer::make(c.format, c.width, c.height, YCbCrRange::full);
        EXPECT_EQ(resident->range(), heap->range());
        ASSERT_EQ(resident->planeCount(), heap->planeCount());
        for (int plane = 0; plane < heap->planeCount(); ++plane) {
            ASSERT_EQ(resident->stride(plane), heap->stride(plane));
            // The two buffers lie at different addresses, so only offsets from plane 0 can be
            // compared.
            EXPECT_EQ(resident->plane(plane) - resident->plane(0),
                      heap->plane(plane) - heap->plane(0));
            const std::size_t bytes = static_cast<std::size_t>(resident->stride(plane)) *
                                      static_cast<std::size_t>(resident->planeHeight(plane));
            const std::vector<std::uint8_t> zeros(bytes);
            // Has to run before the fill below. It also guards the plane before it: a fill of
            // plane 0 that spilled into plane 1 would show up here on the next pass.
            EXPECT_EQ(std::memcmp(resident->plane(plane), zeros.data(), bytes), 0);
            // Every byte of the plane is its own to write.
            std::memset(resident->plane(plane), 0xAB, bytes);
        }
    }
    EXPECT_THROW(PixelBuffer::makeResident(PixelFormat::bgra, 0, 4), std::invalid_argument);
}

TEST(PixelBufferPoolTest, PicturesOutliveAFlushAndThePool) {
    std::shared_ptr<PixelBuffer> kept;
    {
        PixelBufferPool pool({PixelFormat::bgra, 8, 8});
        kept = pool.createPixelBuffer(1);
        EXPECT_EQ(pool.createPixelBuffer(1), nullptr);
        // A flush does not take back a picture that is still out, so the count stays at 1.
        pool.flush();
        EXPECT_EQ(pool.buffersInUse(), 1u);
    }
    // The pool is gone; the picture is still whole and is freed when let go of.
    kept->plane(0)[0] = 7;
    EXPECT_EQ(kept->plane(0)[0], 7);
    kept.reset();
}

TEST(PixelBufferPoolTest, OnlyPooledPicturesSayTheyArePooled) {
    PixelBufferPool pool({PixelFormat::bgra, 8, 8});
    // Held through a pointer to const, as consumers hold it, and still recognised as pooled.
    const std::shared_ptr<const PixelBuffer> pooled = pool.createPixelBuffer(1);
    EXPECT_TRUE(PixelBufferPool::isPooled(pooled));
    EXPECT_FALSE(PixelBufferPool::isPooled(PixelBuffer::make(PixelFormat::bgra, 8, 8)));
    EXPECT_FALSE(PixelBufferPool::isPooled(nullptr));
    EXPECT_THROW(PixelBufferPool({PixelFormat::bgra, 0, 8}), std::invalid_argument);
}

TEST(PixelBufferPoolTest, ACopyOfAPooledPictureHoldsEveryPlane) {
    // An odd size: the chroma plane's last pair covers one column and one row.
    PixelBufferPool pool({PixelFormat::nv12, 7, 5});
    const auto picture = pool.createPixelBuffer(1);
    for (int plane = 0; plane < 2; ++plane) {
        for (int y = 0; y < picture->planeHeight(plane); ++y) {
            // Each byte gets its own value: plane 1, row 2, column 5 holds 125. The largest is
            // 127, so nothing wraps in a byte.
            for (int x = 0; x < 8; ++x)
                picture->plane(plane)[y * picture->stride(plane) + x] =
                    static_cast<std::uint8_t>(plane * 100 + y * 10 + x);
        }
    }
    const auto copy = PixelBuffer::make(PixelFormat::nv12, 7, 5);
    copyPixels(*picture, *copy);
    for (int plane = 0; plane < 2; ++plane) {
        // Luma has one byte for each of the 7 columns; chroma has 4 pairs of two bytes, since 7 /
        // 2 rounds up to 4.
        const int rowBytes = plane == 0 ? 7 : 8;
        for (int y = 0; y < picture->planeHeight(plane); ++y) {
            for (int x = 0; x < rowBytes; ++x)
                EXPECT_EQ(copy->plane(plane)[y * copy->stride(plane) + x],
                          plane * 100 + y * 10 + x);
        }
    }
    // A width of 8 needs the same 4 chroma pairs as 7 does, yet the copy is refused: the sizes
    // must match exactly.
    EXPECT_THROW(copyPixels(*picture, *PixelBuffer::make(PixelFormat::nv12, 8, 5)),
                 std::invalid_argument);
    EXPECT_THROW(copyPixels(*picture, *PixelBuffer::make(PixelFormat::bgra, 7, 5)),
                 std::invalid_argument);
}

} // namespace
} // namespace wexi
