/*
 * Runs the capture stream against a scripted camera at /dev/video0 and checks set-up, refused
 * set-ups, frame delivery and endings. The test thread fills the fake's buffers; the capture
 * stream passes them to handlers that record them in a locked collector, whose condition variable
 * wakes the test. The capture stream's clock is fixed, so expected timestamps are exact. The
 * fake's counts of mappings and open nodes show whether a closed or failed stream left anything
 * behind.
 */
#include "FakeV4L2Devices.hpp"
#include "Platform/V4L2/V4L2CaptureStream.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::FakeV4L2DeviceIO;
using testing::FakeV4L2Stream;

// Five seconds in nanoseconds. Driver stamps are judged against it: 1.5 s lies in the past, 9 s in
// the future.
constexpr std::uint64_t clockNow = 5'000'000'000;

// What a stream handed out, for a test thread to wait on.
class Received {
public:
    void buffer(const V4L2CapturedBuffer& buffer) {
        std::lock_guard lock(mutex_);
        // Copies the bytes, since the camera fills the same memory again with later frames.
        buffers_.push_back({std::vector<std::uint8_t>(buffer.data, buffer.data + buffer.size),
                            buffer.timestampNanoseconds, buffer.sequence, buffer.damaged});
        changed_.notify_all();
    }
    void end(const V4L2StreamError& reason) {
        std::lock_guard lock(mutex_);
        // Kept as a list, not a flag, so that a test can notice a second end.
        ends_.push_back(reason.kind());
        changed_.notify_all();
    }

    struct Buffer {
        std::vector<std::uint8_t> bytes;
        std::uint64_t timestamp;
        std::uint32_t sequence;
        bool damaged;
    };

    // Waits (a long while at most, so that a fault fails instead of hanging) until that many
    // buffers or ends came.
    bool waitBuffers(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The condition is checked before waiting, so buffers that came earlier count too. The
        // result is false if ten seconds pass first.
        return changed_.wait_for(lock, 10s, [&] { return buffers_.size() >= count; });
    }
    bool waitEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return !ends_.empty(); });
    }
    // Returns a copy made under the lock, so a test can look through it while more frames arrive.
    std::vector<Buffer> buffers() {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    std::vector<V4L2StreamError::Kind> ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Buffer> buffers_;
    std::vector<V4L2StreamError::Kind> ends_;
};

// A camera with one node. The test keeps its own pointer to the fake stream and can change it or
// read its counts while the capture stream uses it.
struct Camera {
    std::shared_ptr<FakeV4L2DeviceIO> io = std::make_shared<FakeV4L2DeviceIO>();
    std::shared_ptr<FakeV4L2Stream> stream = std::make_shared<FakeV4L2Stream>();

    Camera() {
        // The first entry is also what the fake answers when asked for a size it does not have.
        stream->sizes = {{V4L2_PIX_FMT_YUYV, 64, 32}, {V4L2_PIX_FMT_MJPEG, 1280, 720}};
        FakeDevice device;
        device.stream = stream;
        // Stores a copy of the description: later changes have to go through io->devices, though
        // the stream inside is shared.
        io->devices["/dev/video0"] = device;
    }

    std::unique_ptr<V4L2CaptureStream> open(V4L2StreamRequest request = {
                                                V4L2_PIX_FMT_YUYV, 64, 32, {1, 30}}) {
        return std::make_unique<V4L2CaptureStream>(*io, "/dev/video0", request,
                                                   [] { return clockNow; });
    }

    // Fills the next buffer once the stream has queued one again.
    void fill(const std::vector<std::uint8_t>& bytes, timeval stamp = {}, bool damaged = false) {
        // The fake refuses a frame until a buffer is queued and streaming is on, so this retries
        // every millisecond or so. After 10000 tries it gives up silently, and the test's own wait
        // then fails.
        for (int attempt = 0; attempt < 10000 && !stream->fill(bytes, stamp, damaged); ++attempt) {
            std::this_thread::sleep_for(1ms);
        }
    }
};

V4L2CaptureStream::BufferHandler onBuffer(Received& received) {
    return [&received](const V4L2CapturedBuffer& buffer) { received.buffer(buffer); };
}
V4L2CaptureStream::EndHandler onEnd(Received& received) {
    return [&received](const V4L2StreamError& reason) { received.end(reason); };
}

TEST(V4L2CaptureStreamTests, SetsUpFormatIntervalAndBuffersAndGivesThemBack) {
    Camera camera;
    // Makes rows longer than their pixels: 64 * 2 + 64 = 192 bytes a row and 192 * 32 = 6144 an
    // image. Code that worked out the stride from the width would get 128.
    camera.stream->rowPadding = 64;
    {
        // The inner block destroys the stream before the final counts are read.
        auto stream = camera.open({V4L2_PIX_FMT_YUYV, 64, 32, {1, 15}});
        EXPECT_EQ(stream->format().fourcc, V4L2_PIX_FMT_YUYV);
        EXPECT_EQ(stream->format().bytesPerLine, 64u * 2 + 64);
        EXPECT_EQ(stream->format().imageSize, (64u * 2 + 64) * 32);
        EXPECT_EQ(stream->format().range, YCbCrRange::video);
        EXPECT_EQ(stream->format().interval, (V4L2Fraction{1, 15}));
        // Checks the fake's side as well: the interval must have reached the driver, not just the
        // reported format.
        EXPECT_EQ(camera.stream->interval().denominator, 15u);
        EXPECT_EQ(stream->bufferCount(), V4L2CaptureStream::requestedBuffers);
        EXPECT_EQ(camera.stream->queuedBuffers(), V4L2CaptureStream::requestedBuffers);
        EXPECT_EQ(camera.stream->liveMappings(), 4);
        // Buffers are queued during set-up, but streaming waits for start().
        EXPECT_FALSE(camera.stream->streaming());
        Received received;
        stream->start(onBuffer(received), onEnd(received));
        EXPECT_TRUE(camera.stream->streaming());
        stream->stop();
        EXPECT_FALSE(camera.stream->streaming());
        // Stopping turned streaming off and emptied the queue, so the fake has no buffer to take
        // the frame.
        EXPECT_FALSE(camera.stream->fill({1, 2, 3}));
    }
    EXPECT_EQ(camera.stream->liveMappings(), 0);
    EXPECT_EQ(camera.stream->openNodes(), 0);
}

TEST(V4L2CaptureStreamTests, ADriverWithoutTimePerFrameStreamsAtItsOwnRate) {
    Camera camera;
    camera.stream->timePerFrame = false;
    auto stream = camera.open({V4L2_PIX_FMT_YUYV, 64, 32, {1, 15}});
    // The refused interval is no error: the stream reports the driver's own 1/30 in place of the
    // 1/15 asked for.
    EXPECT_EQ(stream->format().interval, (V4L2Fraction{1, 30}));
}

TEST(V4L2CaptureStreamTests, FailuresToSetUpSayWhyAndLeaveNothingOpen) {
    using Kind = V4L2StreamError::Kind;
    // Each case spoils one step of a set-up that would otherwise work. The two cases of something
    // not offered need no arranging: the fake accepts the request but answers YUYV at 64 x 32, so
    // the error has to come from comparing that answer with the request. Without a stream the
    // device still claims streaming in its capabilities, and it is the later requests that get
    // ENOTTY.
    const struct {
        const char* name;
        std::function<void(Camera&)> arrange;
        V4L2StreamRequest request;
        Kind kind;
    } cases[] = {
        {"not permitted",
         [](Camera& camera) {
             camera.io->devices["/dev/video0"].opens = false;
             camera.io->devices["/dev/video0"].openError = EACCES;
         },
         {V4L2_PIX_FMT_YUYV, 64, 32, {}},
         Kind::permissionDenied},
        {"node gone",
         [](Camera& camera) { camera.io->devices.clear(); },
         {V4L2_PIX_FMT_YUYV, 64, 32, {}},
         Kind::deviceNotFound},
        {"no streaming",
         [](Camera& camera) { camera.io->devices["/dev/video0"].stream = nullptr; },
         {V4L2_PIX_FMT_YUYV, 64, 32, {}},
         Kind::deviceNotFound},
        {"size not offered",
         [](Camera&) {},
         {V4L2_PIX_FMT_YUYV, 1920, 1080, {}},
         Kind::invalidFormat},
        {"pixel format not offered",
         [](Camera&) {},
         {V4L2_PIX_FMT_NV12, 64, 32, {}},
         Kind::invalidFormat},
        {"format busy",
         [](Camera& camera) { camera.stream->failures[VIDIOC_S_FMT] = EBUSY; },
         {V4L2_PIX_FMT_YUYV, 64, 32, {}},
         Kind::busy},
        {"buffers busy",
         [](Camera& camera) { camera.stream->failures[VIDIOC_REQBUFS] = EBUSY; },
         {V4L2_PIX_FMT_YUYV, 64, 32, {}},
         Kind::busy},
        {"buffers refused",
         [](Camera& camera) { camera.stream->failures[VIDIOC_QUERYBUF] = EINVAL; },
         {V4L2_PIX_FMT_YUYV, 64, 32, {}},
         Kind::streamFailed},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh camera for each case, so no scripted failure carries over to the next.
        Camera camera;
        test.arrange(camera);
        try {
            camera.open(test.request);
            // Reached when opening did not throw, which would otherwise pass unnoticed.
            ADD_FAILURE() << "opened";
        } catch (const V4L2StreamError& error) {
            EXPECT_EQ(error.kind(), test.kind) << error.what();
        }
        // Matters most for the late failures: with QUERYBUF refused, the node is open and buffers
        // have been requested by the time the error comes.
        EXPECT_EQ(camera.stream->liveMappings(), 0);
        EXPECT_EQ(camera.stream->openNodes(), 0);
    }
}

TEST(V4L2CaptureStreamTests, HandsOutEveryFilledBufferStampedOnTheMonotonicClock) {
    Camera camera;
    auto stream = camera.open();
    Received received;
    stream->start(onBuffer(received), onEnd(received));
    // A stamp counts if it is monotonic, not zero and not later than the clock: {1, 500'000} is 1
    // s and 500000 µs, or 1'500'000'000 ns. The other cases fall back to the clock's reading.
    const struct {
        const char* name;
        std::uint32_t flags;
        timeval stamp;
        std::uint64_t expected;
    } cases[] = {
        {"the driver's monotonic stamp",
         V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC,
         {1, 500'000},
         1'500'000'000},
        {"no stamp", V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, {0, 0}, clockNow},
        {"a stamp from the future", V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, {9, 0}, clockNow},
        {"a copied stamp", V4L2_BUF_FLAG_TIMESTAMP_COPY, {1, 0}, clockNow},
        {"an unknown clock", V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN, {1, 0}, clockNow},
    };
    // More frames than buffers: each must have been queued again.
    std::size_t count = 0;
    // Two rounds of five cases make ten frames.
    for (int round = 0; round < 2; ++round) {
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name);
            camera.stream->timestampFlags = test.flags;
            // Length and content both change with the frame, so a stale or mixed-up buffer shows:
            // frame 3 is 13 bytes of value 3.
            const std::vector<std::uint8_t> bytes(10 + count, static_cast<std::uint8_t>(count));
            // Marks the fourth frame as damaged. count goes up in the wait below, so the same
            // frame is checked there as count == 4 and its sequence number as count - 1.
            camera.fill(bytes, test.stamp, count == 3);
            // Must stop the test on failure, as back() on an empty list is undefined.
            ASSERT_TRUE(received.waitBuffers(++count));
            const auto buffer = received.buffers().back();
            EXPECT_EQ(buffer.bytes, bytes);
            EXPECT_EQ(buffer.timestamp, test.expected);
            EXPECT_EQ(buffer.sequence, count - 1);
            EXPECT_EQ(buffer.damaged, count == 4);
        }
    }
    EXPECT_TRUE(received.ends().empty());
}

TEST(V4L2CaptureStreamTests, AnUnpluggedOrBrokenCameraEndsTheStreamOnce) {
    using Kind = V4L2StreamError::Kind;
    // The kind tells a lost device from a failing one: after an unplug requests answer ENODEV,
    // while a broken stream fails its dequeues with the given error.
    const struct {
        const char* name;
        std::function<void(FakeV4L2Stream&)> fault;
        Kind kind;
    } cases[] = {
        {"unplugged", [](FakeV4L2Stream& stream) { stream.unplug(); }, Kind::deviceLost},
        {"queue error", [](FakeV4L2Stream& stream) { stream.breakWith(EINVAL); },
         Kind::streamFailed},
        {"lasting I/O error", [](FakeV4L2Stream& stream) { stream.breakWith(EIO); },
         Kind::streamFailed},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Camera camera;
        auto stream = camera.open();
        Received received;
        stream->start(onBuffer(received), onEnd(received));
        camera.fill({1, 2, 3});
        // Waits for a good frame first, so the fault hits a stream known to be running and the
        // frame cannot be lost to it.
        ASSERT_TRUE(received.waitBuffers(1));
        test.fault(*camera.stream);
        ASSERT_TRUE(received.waitEnd());
        stream->stop();
        // Compares the whole list after stop(), so a second end reported by then fails the test as
        // well.
        EXPECT_EQ(received.ends(), std::vector<Kind>{test.kind});
        EXPECT_EQ(received.buffers().size(), 1u);
        // Destroys the stream now, so that the counts below show what it gave back.
        stream.reset();
        EXPECT_EQ(camera.stream->liveMappings(), 0);
        EXPECT_EQ(camera.stream->openNodes(), 0);
    }
}

TEST(V4L2CaptureStreamTests, AHandlerThatThrowsEndsTheStreamNotTheProcess) {
    Camera camera;
    auto stream = camera.open();
    Received received;
    // An exception that leaves a thread's function ends the process through std::terminate, so the
    // stream has to catch it and turn it into an ordinary end.
    stream->start([](const V4L2CapturedBuffer&) { throw std::runtime_error("no memory"); },
                  onEnd(received));
    camera.fill({1, 2, 3});
    ASSERT_TRUE(received.waitEnd());
    stream->stop();
    // Exactly one end, of the same kind as a driver fault.
    EXPECT_EQ(received.ends(),
              std::vector<V4L2StreamError::Kind>{V4L2StreamError::Kind::streamFailed});
}

} // namespace
} // namespace wexi
