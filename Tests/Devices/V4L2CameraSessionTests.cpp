/*
 * Drives V4L2 camera sessions against a fake device, so that format choice, frame delivery, error
 * reporting and the release of driver resources can be checked without hardware; only the last
 * test looks for a real camera. A fake webcam hands its io to a backend, which opens a session by
 * unique identifier, format index and frame rate. After the session starts, bytes put into the
 * fake stream come out as frames in a recorder, and the tests wait on that recorder before they
 * look at a result. Test and device share one stream object, so a test can provoke driver failures
 * and still inspect the stream after the session is gone.
 */
#include "Camera/CameraSessionRecorder.hpp"
#include "Platform/V4L2/V4L2DeviceEnumerator.hpp"
#include "V4L2/FakeV4L2Devices.hpp"
#include "WexiRecorderMac/Devices/V4L2CameraBackend.hpp"
#include "WexiRecorderMac/Devices/V4L2CameraSession.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::FakeSize;
using testing::FakeV4L2DeviceIO;
using testing::FakeV4L2Stream;
using testing::fourcc;
using Kind = CameraBackendError::Kind;

using Delivered = testing::CameraSessionRecorder;

// A YUYV frame of one colour.
std::vector<std::uint8_t> yuyv(int width, int height, std::uint8_t y, std::uint8_t cb,
                               std::uint8_t cr) {
    std::vector<std::uint8_t> bytes;
    // Two neighbouring pixels share one four-byte group, so a 64x32 frame has 1024 groups and 4096
    // bytes. The width must be even: the integer division would drop an odd last column.
    for (int pair = 0; pair < width / 2 * height; ++pair) {
        bytes.insert(bytes.end(), {y, cb, y, cr});
    }
    return bytes;
}

// A webcam with two YUYV sizes and a motion-JPEG one; the driver streams only what it lists
// unless a test says otherwise.
struct Webcam {
    std::shared_ptr<FakeV4L2DeviceIO> io = std::make_shared<FakeV4L2DeviceIO>();
    // The same stream goes into the device below, so what a test changes here is what the opened
    // session meets.
    std::shared_ptr<FakeV4L2Stream> stream = std::make_shared<FakeV4L2Stream>();
    std::string uniqueID;

    Webcam() {
        FakeDevice device;
        device.card = "Webcam";
        device.busInfo = "usb-1";
        // The order fixes the format indices the tests use: 0 is YUYV 64x32, 1 is YUYV 32x16, 2 is
        // MJPEG 64x32, and 3 is the first index past the end.
        device.formats = {
            {fourcc('Y', 'U', 'Y', 'V'), "YUYV",
             std::vector<FakeSize>{{64, 32, std::vector<v4l2_fract>{{1, 30}, {1, 15}}},
                                   {32, 16, std::vector<v4l2_fract>{{1, 15}}}}},
            {fourcc('M', 'J', 'P', 'G'), "MJPEG", std::vector<FakeSize>{{64, 32}}},
        };
        device.stream = stream;
        // What the driver agrees to stream, kept apart from what it lists above. The JPEG entry
        // must stay last, because a test removes it with pop_back.
        stream->sizes = {
            {V4L2_PIX_FMT_YUYV, 64, 32}, {V4L2_PIX_FMT_YUYV, 32, 16}, {V4L2_PIX_FMT_MJPEG, 64, 32}};
        io->devices["/dev/video0"] = device;
        // Card and bus info joined by "@"; it has to follow the two fields set above, or opening
        // by this identifier finds no camera.
        uniqueID = "Webcam@usb-1";
    }

    void fill(const std::vector<std::uint8_t>& bytes, timeval stamp = {}, bool damaged = false) {
        // The stream may refuse a frame for the moment, so this retries every millisecond, up to
        // 10000 times. Giving up is silent; the caller's next wait for a frame is what fails then.
        for (int attempt = 0; attempt < 10000 && !stream->fill(bytes, stamp, damaged); ++attempt) {
            std::this_thread::sleep_for(1ms);
        }
    }
};

void start(CameraCaptureSession& session, Delivered& delivered) {
    session.start(delivered.frames(), delivered.errors());
}

TEST(V4L2CameraSessionTests, DeliversNV12PicturesStampedAndTimedFromTheDriver) {
    Webcam webcam;
    V4L2CameraBackend backend(webcam.io);
    // Opening already sets the interval in the driver, but streaming must wait for start, as the
    // next two checks show.
    auto session = backend.openSession(webcam.uniqueID, 0, 30);
    EXPECT_EQ(webcam.stream->interval().denominator, 30u);
    EXPECT_FALSE(webcam.stream->streaming());
    Delivered delivered;
    start(*session, delivered);
    // The stamp is two seconds and no microseconds, which must come out as 2'000'000'000
    // nanoseconds.
    webcam.fill(yuyv(64, 32, 100, 110, 120), {2, 0});
    ASSERT_TRUE(delivered.waitForFrames(1));
    const VideoFrame frame = delivered.frameList().front();
    ASSERT_NE(frame.pixels, nullptr);
    EXPECT_EQ(frame.pixels->format(), PixelFormat::nv12);
    EXPECT_EQ(frame.pixels->width(), 64);
    EXPECT_EQ(frame.pixels->height(), 32);
    EXPECT_EQ(frame.pixels->plane(0)[0], 100);
    // NV12 interleaves chroma in its second plane with Cb first. The different values 110 and 120
    // would reveal swapped bytes.
    EXPECT_EQ(frame.pixels->plane(1)[0], 110);
    EXPECT_EQ(frame.pixels->plane(1)[1], 120);
    EXPECT_EQ(frame.presentationTime, MediaTime::nanoseconds(2'000'000'000));
    // Only one frame was delivered, so the duration cannot come from the gap between stamps; it is
    // the interval set at opening.
    EXPECT_EQ(frame.duration, MediaTime::make(1, 30));

    session->stop();
    EXPECT_FALSE(webcam.stream->streaming());
    // A second stop must do no harm.
    session->stop();
    // The session is destroyed first, because the next checks are about what it leaves open or
    // mapped. The webcam keeps the stream alive for them.
    session.reset();
    EXPECT_EQ(webcam.stream->openNodes(), 0);
    EXPECT_EQ(webcam.stream->liveMappings(), 0);
    EXPECT_TRUE(delivered.errorList().empty());
}

TEST(V4L2CameraSessionTests, SwitchesFormatsWhileRunningAndKeepsTheOldOneWhenTheNewFails) {
    Webcam webcam;
    // The driver lists a JPEG size it cannot stream.
    webcam.stream->sizes.pop_back();
    V4L2CameraBackend backend(webcam.io);
    auto session = backend.openSession(webcam.uniqueID, 0, 30);
    Delivered delivered;
    start(*session, delivered);

    session->applyFormat(1, 15);
    EXPECT_EQ(webcam.stream->format().width, 32u);
    EXPECT_EQ(webcam.stream->interval().denominator, 15u);
    // The fake now has to be fed frames of the new size, 32x16.
    webcam.fill(yuyv(32, 16, 60, 128, 128));
    ASSERT_TRUE(delivered.waitForFrames(1));
    EXPECT_EQ(delivered.frameList().back().pixels->width(), 32);

    // Index 2 is listed but refused by the driver, 3 lies past the list and -1 before it. All
    // three must give the same kind of error.
    const struct {
        std::int64_t index;
        Kind kind;
    } refused[] = {{2, Kind::invalidFormat}, {3, Kind::invalidFormat}, {-1, Kind::invalidFormat}};
    for (const auto& test : refused) {
        SCOPED_TRACE(test.index);
        try {
            session->applyFormat(test.index, 30);
            ADD_FAILURE() << "switched";
        } catch (const CameraBackendError& error) {
            EXPECT_EQ(error.kind(), test.kind);
        }
        // Still streaming the format it had.
        const auto before = delivered.frameList().size();
        // The count taken before this fill makes the wait below ask for a new frame, and luma 70
        // tells it from the earlier frame with 60.
        webcam.fill(yuyv(32, 16, 70, 128, 128));
        ASSERT_TRUE(delivered.waitForFrames(before + 1));
        EXPECT_EQ(delivered.frameList().back().pixels->width(), 32);
        EXPECT_EQ(delivered.frameList().back().pixels->plane(0)[0], 70);
    }
    EXPECT_TRUE(delivered.errorList().empty());
}

TEST(V4L2CameraSessionTests, OpeningFailsWithTheCameraLayersErrors) {
    // Driver failures are set per ioctl: EBUSY on the buffer request must become busy, while EIO
    // on a buffer query must become streamFailed.
    const struct {
        const char* name;
        std::function<void(Webcam&)> arrange;
        std::int64_t index;
        Kind kind;
    } cases[] = {
        {"no such format", [](Webcam&) {}, 3, Kind::invalidFormat},
        {"busy", [](Webcam& webcam) { webcam.stream->failures[VIDIOC_REQBUFS] = EBUSY; }, 0,
         Kind::busy},
        {"broken driver", [](Webcam& webcam) { webcam.stream->failures[VIDIOC_QUERYBUF] = EIO; }, 0,
         Kind::streamFailed},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new webcam for each case, so that a failure set for one does not reach the next.
        Webcam webcam;
        test.arrange(webcam);
        V4L2CameraBackend backend(webcam.io);
        try {
            backend.openSession(webcam.uniqueID, test.index, 30);
            ADD_FAILURE() << "opened";
        } catch (const CameraBackendError& error) {
            EXPECT_EQ(error.kind(), test.kind) << error.what();
        }
        // Opening that fails halfway has to close the node itself, since the caller never gets a
        // session to destroy.
        EXPECT_EQ(webcam.stream->openNodes(), 0);
    }
}

TEST(V4L2CameraSessionTests, DropsAndCountsFramesThatAreNotWholeAndReportsAnUnplugOnce) {
    Webcam webcam;
    V4L2CameraBackend backend(webcam.io);
    auto session = backend.openSession(webcam.uniqueID, 0, 30);
    Delivered delivered;
    start(*session, delivered);
    // Both bad frames go in ahead of the good one, so if either were delivered the front frame
    // would show luma 90 instead of 91. The short one has 2048 of the 4096 bytes its format needs.
    webcam.fill(yuyv(64, 32, 90, 128, 128), {}, true); // the driver says damaged
    webcam.fill(yuyv(64, 16, 90, 128, 128));           // cut short
    webcam.fill(yuyv(64, 32, 91, 128, 128));
    ASSERT_TRUE(delivered.waitForFrames(1));
    EXPECT_EQ(delivered.frameList().size(), 1u);
    EXPECT_EQ(delivered.frameList().front().pixels->plane(0)[0], 91);

    webcam.stream->unplug();
    ASSERT_TRUE(delivered.waitForErrors(1));
    session->stop();
    // Compared after the stop, so a second report made up to then would make the list too long.
    EXPECT_EQ(delivered.errorList(), std::vector<Kind>{Kind::deviceLost});
    // The count belongs to the V4L2 session and not to the general interface, hence the cast. The
    // two are the damaged and the short frame.
    EXPECT_EQ(dynamic_cast<V4L2CameraSession&>(*session).droppedFrames(), 2u);
}

TEST(V4L2CameraSessionTests, AsksTheDriverForTheOfferedIntervalNearestTheRate) {
    // A single offered interval is written as a range whose two ends are equal.
    const auto every = [](std::uint32_t numerator, std::uint32_t denominator) {
        return V4L2FrameIntervalRange{{numerator, denominator}, {numerator, denominator}};
    };
    // Intervals are durations, so the range runs from the fastest rate, 60 frames a second, to the
    // slowest, 5.
    const V4L2FrameIntervalRange span{{1, 60}, {1, 5}};
    // Nearness is measured between rates: 20 is 5 away from 15 but 10 from 30, so 1/15 wins,
    // though as durations the two would tie. Rates outside a range take its nearer end, 120 giving
    // 1/60 and 2 giving 1/5. With no intervals listed the rate is used as asked, and a rate of
    // zero or less gives 0/0.
    const struct {
        double rate;
        std::vector<V4L2FrameIntervalRange> intervals;
        V4L2Fraction expected;
    } cases[] = {
        {30, {every(1, 30), every(1, 15)}, {1, 30}},
        {24, {every(1, 30), every(1, 15)}, {1, 30}},
        {20, {every(1, 30), every(1, 15)}, {1, 15}},
        {60, {every(1, 30), every(1, 15)}, {1, 30}},
        {29.97, {span}, {100, 2997}},
        {120, {span}, {1, 60}},
        {2, {span}, {1, 5}},
        {30, {}, {1, 30}},
        {0, {every(1, 30)}, {0, 0}},
        {-5, {}, {0, 0}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.rate);
        EXPECT_EQ(V4L2CameraBackend::frameInterval(test.rate, test.intervals), test.expected);
    }
}

// With a real camera on the machine: its first format streams pictures of its size, stamped
// in order. Machines without one skip it.
TEST(V4L2CameraSessionTests, TheMachinesOwnCameraStreamsWhenItHasOne) {
    V4L2CameraBackend backend;
    const auto cameras = backend.devices();
    // A camera without formats is passed over, because format index 0 is opened below.
    const auto camera = std::find_if(cameras.begin(), cameras.end(),
                                     [](const auto& listed) { return !listed.formats.empty(); });
    if (camera == cameras.end()) {
        GTEST_SKIP() << "no V4L2 camera here";
    }
    std::unique_ptr<CameraCaptureSession> session;
    try {
        session = backend.openSession(camera->uniqueID, 0, 30);
    } catch (const CameraBackendError& error) {
        // A camera in use or closed to this user is a condition of the machine and skips the test;
        // other errors are thrown on and fail it.
        if (error.kind() == Kind::busy || error.kind() == Kind::permissionDenied) {
            GTEST_SKIP() << "the camera is not free: " << error.what();
        }
        throw;
    }
    Delivered delivered;
    start(*session, delivered);
    ASSERT_TRUE(delivered.waitForFrames(3));
    session->stop();
    const auto frames = delivered.frameList();
    for (std::size_t index = 0; index < frames.size(); ++index) {
        EXPECT_EQ(frames[index].pixels->width(), camera->formats[0].width);
        EXPECT_EQ(frames[index].pixels->height(), camera->formats[0].height);
        if (index > 0) {
            // Equal stamps are accepted; only a step backwards fails.
            EXPECT_GE(frames[index].presentationTime, frames[index - 1].presentationTime);
        }
    }
}

} // namespace
} // namespace wexi
