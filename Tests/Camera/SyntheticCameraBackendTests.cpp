/*
 * Drives a scripted camera backend as a client would: a session is opened on a camera and format,
 * started with the recorder's frame and error callbacks, and then stopped or disturbed by changing
 * the camera's state in the backend. Frames, errors and device notifications arrive on their own
 * time, so the tests wait for a count before they look at what was recorded. Where the point is
 * that nothing arrives, they sleep briefly and compare counts instead. Stalls, busy states and
 * unplugging belong to the camera in the backend, so they reach sessions that are already open.
 */
#include "Camera/CameraSessionRecorder.hpp"
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"
#include "RecorderMacCore/Camera/SyntheticTestPattern.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
using Identity = CameraFormatIdentity;
using Kind = CameraBackendError::Kind;

using Recorder = testing::CameraSessionRecorder;

// Two formats give the valid indexes 0 and 1. Their sizes differ, so a frame's width tells which
// format produced it.
CameraBackendDevice scriptedCamera(std::string uniqueID = "synthetic") {
    return {std::move(uniqueID),
            "Scripted",
            {{320, 240, Identity::subtype420v, {{1, 60}}},
             {160, 90, Identity::subtypeYUVS, {{60, 60}}}}};
}

// Rows are stepped by the stride, which may exceed the width. Nothing checks the bounds, so x and
// y must lie inside the picture.
std::uint8_t lumaAt(const VideoFrame& frame, int x, int y) {
    return frame.pixels->plane(0)[static_cast<std::size_t>(y) * frame.pixels->stride(0) + x];
}

// An unexpected success records a failure and returns streamFailed, a kind that no caller here
// expects. Exceptions of another type pass through and fail the test.
Kind openFailure(SyntheticCameraBackend& backend, const std::string& id, std::int64_t index) {
    try {
        backend.openSession(id, index, 30);
    } catch (const CameraBackendError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "opened";
    return Kind::streamFailed;
}

TEST(SyntheticCameraBackendTests, ListsItsScriptedCamerasAndDefault) {
    // The default is the second camera, so a backend that just took the first in its list would be
    // noticed.
    SyntheticCameraBackend backend({scriptedCamera("a"), scriptedCamera("b")}, "b");
    ASSERT_EQ(backend.devices().size(), 2u);
    EXPECT_EQ(backend.devices()[1], scriptedCamera("b"));
    EXPECT_EQ(backend.defaultDeviceUniqueID(), "b");
    EXPECT_EQ(SyntheticCameraBackend().devices(),
              std::vector<CameraBackendDevice>{SyntheticCameraBackend::standardDevice()});
}

TEST(SyntheticCameraBackendTests, OpeningFailsForUnknownCamerasFormatsAndBusyCameras) {
    SyntheticCameraBackend backend({scriptedCamera()});
    EXPECT_EQ(openFailure(backend, "missing", 0), Kind::deviceNotFound);
    // With two formats, 2 is the first index past the end; -1 covers the signed side of the range.
    EXPECT_EQ(openFailure(backend, "synthetic", 2), Kind::invalidFormat);
    EXPECT_EQ(openFailure(backend, "synthetic", -1), Kind::invalidFormat);
    backend.setBusy("synthetic", true);
    EXPECT_EQ(openFailure(backend, "synthetic", 0), Kind::busy);
    backend.setBusy("synthetic", false);
    EXPECT_NO_THROW(backend.openSession("synthetic", 0, 30));
}

TEST(SyntheticCameraBackendTests, StreamsAMovingPatternOfTheFormatsSize) {
    SyntheticCameraBackend backend({scriptedCamera()});
    Recorder recorder;
    auto session = backend.openSession("synthetic", 0, 60);
    session->start(recorder.frames(), recorder.errors());
    ASSERT_TRUE(recorder.waitForFrames(3));
    session->stop();
    const auto frames = recorder.frameList();
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.pixels->format(), PixelFormat::nv12);
        EXPECT_EQ(frame.pixels->width(), 320);
        EXPECT_EQ(frame.pixels->height(), 240);
    }
    EXPECT_LT(frames[0].presentationTime, frames[1].presentationTime);
    EXPECT_LT(frames[1].presentationTime, frames[2].presentationTime);

    const SyntheticTestPattern pattern(320, 240);
    // The frame comparisons below depend on the box moving between frames 0 and 1; with a box
    // standing still they could not tell the frames apart.
    EXPECT_NE(pattern.boxX(0), pattern.boxX(1));
    // The first frame shows the box at its start and the bars around it.
    const int boxY = pattern.boxY() + 2;
    EXPECT_EQ(lumaAt(frames[0], pattern.boxX(0) + 1, boxY), SyntheticTestPattern::box.y);
    // The box covers boxWidth() columns from boxX, so this column is the first one to the right of
    // its place in frame 1. In frame 0 it must still show the bar behind.
    EXPECT_EQ(lumaAt(frames[0], pattern.boxX(1) + pattern.boxWidth(), boxY),
              SyntheticTestPattern::bars[1].y);
    EXPECT_EQ(lumaAt(frames[1], pattern.boxX(1) + pattern.boxWidth() - 1, boxY),
              SyntheticTestPattern::box.y);
    // Eight bars over 320 columns are 40 wide each, so column 319 falls in bar 319 / 40 = 7.
    EXPECT_EQ(lumaAt(frames[0], 319, 0), SyntheticTestPattern::bars[7].y);
    // The session object still exists here, so the zero count below comes from stop() and not from
    // its destruction.
    EXPECT_TRUE(session != nullptr);
    EXPECT_EQ(backend.runningSessionCount("synthetic"), 0u);
}

TEST(SyntheticCameraBackendTests, PatternBarsCarryTheirChroma) {
    const SyntheticTestPattern pattern(64, 8);
    const auto picture = pattern.render(0);
    for (int bar = 0; bar < 8; ++bar) {
        // 64 columns make bars of 8. Bar 3 covers columns 24 to 31 and is sampled at 3 * 8 + 2 =
        // 26, clear of its edges.
        const int x = bar * 8 + 2;
        // NV12 stores one Cb and Cr byte pair for two columns, so column 26 uses pair 13, at bytes
        // 26 and 27. The division also rounds an odd column down to the start of its pair.
        const std::uint8_t* chroma = picture->plane(1) + (x / 2) * 2;
        EXPECT_EQ(picture->plane(0)[x], SyntheticTestPattern::bars[bar].y) << bar;
        EXPECT_EQ(chroma[0], SyntheticTestPattern::bars[bar].cb) << bar;
        EXPECT_EQ(chroma[1], SyntheticTestPattern::bars[bar].cr) << bar;
    }
}

TEST(SyntheticCameraBackendTests, AStallHoldsFramesBackUntilItIsLifted) {
    SyntheticCameraBackend backend({scriptedCamera()});
    // The stall is set before any session exists and must still hold for the one opened
    // afterwards.
    backend.setStalled("synthetic", true);
    Recorder recorder;
    auto session = backend.openSession("synthetic", 0, 60);
    session->start(recorder.frames(), recorder.errors());
    std::this_thread::sleep_for(200ms); // a dozen frame intervals
    EXPECT_EQ(recorder.frameCount(), 0u);
    backend.setStalled("synthetic", false);
    ASSERT_TRUE(recorder.waitForFrames(2));
    backend.setStalled("synthetic", true);
    // The count is read after the stall is set. Read earlier, it would miss frames delivered
    // between the two calls, and the allowance of one below would be too small.
    const auto before = recorder.frameCount();
    std::this_thread::sleep_for(200ms);
    // At most the frame that was on its way when the stall began.
    EXPECT_LE(recorder.frameCount(), before + 1);
    EXPECT_TRUE(recorder.errorList().empty());
}

TEST(SyntheticCameraBackendTests, BusyReportsOnceToRunningSessionsAndHoldsFrames) {
    SyntheticCameraBackend backend({scriptedCamera()});
    Recorder recorder;
    auto session = backend.openSession("synthetic", 0, 60);
    session->start(recorder.frames(), recorder.errors());
    ASSERT_TRUE(recorder.waitForFrames(1));
    backend.setBusy("synthetic", true);
    // Setting busy again is no new change, so it must not report a second error; the exact list at
    // the end checks this.
    backend.setBusy("synthetic", true);
    ASSERT_TRUE(recorder.waitForErrors(1));
    backend.setBusy("synthetic", false);
    const auto before = recorder.frameCount();
    ASSERT_TRUE(recorder.waitForFrames(before + 2));
    EXPECT_EQ(recorder.errorList(), std::vector<Kind>{Kind::busy});
}

TEST(SyntheticCameraBackendTests, UnplugEndsSessionsWithDeviceLostAndTellsObservers) {
    SyntheticCameraBackend backend({scriptedCamera("a"), scriptedCamera("b")});
    std::mutex mutex;
    std::condition_variable changed;
    int notifications = 0;
    // The callback captures locals by reference and may run on another thread, hence the mutex. It
    // is removed before the test ends, while those locals still exist.
    const auto token = backend.addDevicesChangedObserver([&] {
        std::lock_guard lock(mutex);
        ++notifications;
        changed.notify_all();
    });
    // The predicate is checked under the lock before waiting, so a notification that came earlier
    // is not missed.
    const auto waitForNotifications = [&](int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return notifications >= count; });
    };

    Recorder onA;
    Recorder onB;
    auto sessionA = backend.openSession("a", 0, 60);
    auto sessionB = backend.openSession("b", 1, 60);
    sessionA->start(onA.frames(), onA.errors());
    sessionB->start(onB.frames(), onB.errors());
    ASSERT_TRUE(onA.waitForFrames(1));
    EXPECT_EQ(backend.runningSessionCount("a"), 1u);

    backend.unplug("a");
    ASSERT_TRUE(onA.waitForErrors(1));
    ASSERT_TRUE(waitForNotifications(1));
    const auto framesOfA = onA.frameCount();
    EXPECT_EQ(onA.errorList(), std::vector<Kind>{Kind::deviceLost});
    EXPECT_EQ(backend.runningSessionCount("a"), 0u);
    EXPECT_EQ(backend.devices().size(), 1u);
    EXPECT_EQ(openFailure(backend, "a", 0), Kind::deviceNotFound);
    // The other camera streams on; the lost one sends nothing more.
    const auto framesOfB = onB.frameCount();
    // Three more frames from b also give a the time in which a session still running would have
    // sent something.
    ASSERT_TRUE(onB.waitForFrames(framesOfB + 3));
    EXPECT_EQ(onA.frameCount(), framesOfA);
    EXPECT_TRUE(onB.errorList().empty());

    // An unknown camera changes nothing and must not notify. The total stays exact: one for
    // unplugging a, one for plugging it in again, none for this call.
    backend.unplug("unknown");
    backend.plug(scriptedCamera("a"));
    ASSERT_TRUE(waitForNotifications(2));
    EXPECT_EQ(backend.devices().back().uniqueID, "a");

    backend.removeDevicesChangedObserver(token);
    backend.unplug("b");
    ASSERT_TRUE(onB.waitForErrors(1));
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(notifications, 2);
}

TEST(SyntheticCameraBackendTests, ApplyFormatChangesTheFrameSize) {
    SyntheticCameraBackend backend({scriptedCamera()});
    Recorder recorder;
    auto session = backend.openSession("synthetic", 0, 60);
    session->start(recorder.frames(), recorder.errors());
    ASSERT_TRUE(recorder.waitForFrames(1));
    session->applyFormat(1, 60);
    // A refused index must leave the format applied just before in force, since the loop below
    // still waits for the 160-wide frames.
    EXPECT_THROW(session->applyFormat(5, 60), CameraBackendError);
    // Frames of the old size may still be on their way; the new size follows.
    for (std::size_t count = 2;; ++count) {
        ASSERT_TRUE(recorder.waitForFrames(count));
        if (recorder.frameList().back().pixels->width() == 160) {
            break;
        }
    }
    EXPECT_EQ(recorder.frameList().back().pixels->height(), 90);
}

TEST(SyntheticCameraBackendTests, StopEndsDeliveryAndCanBeRepeated) {
    SyntheticCameraBackend backend({scriptedCamera()});
    Recorder recorder;
    auto session = backend.openSession("synthetic", 0, 60);
    session->stop(); // before start: nothing to stop
    session->start(recorder.frames(), recorder.errors());
    ASSERT_TRUE(recorder.waitForFrames(1));
    session->stop();
    const auto count = recorder.frameCount();
    std::this_thread::sleep_for(50ms);
    // Unlike a stall, stop() allows no late frame: once it has returned, the count must not move
    // at all.
    EXPECT_EQ(recorder.frameCount(), count);
    session->stop();
    // A session that has run and been stopped cannot start again, whereas the stop() before the
    // first start did not use it up.
    EXPECT_THROW(session->start(recorder.frames(), recorder.errors()), CameraBackendError);

    // A camera unplugged between opening and starting cannot start.
    auto late = backend.openSession("synthetic", 0, 60);
    backend.unplug("synthetic");
    EXPECT_THROW(late->start(recorder.frames(), recorder.errors()), CameraBackendError);
}

} // namespace
} // namespace wexi
