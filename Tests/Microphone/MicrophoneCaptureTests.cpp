/*
 * Runs a microphone capture against a scripted audio platform and checks which device it records
 * from, what reaches its writer and what it logs. The session factory and the device catalogue are
 * the real ones; only the platform below them and the sink behind them are fakes. A buffer goes
 * from the platform's newest running stream over the serial delivery queue to the sink, so a test
 * has to drain that queue before it reads the entries. Tests set the device list first, then make
 * and start a capture, and change the list or the refusals to provoke a move.
 */
#include "MicrophoneFakes.hpp"
#include "RecorderMacCore/Microphone/MicrophoneCapture.hpp"
#include "RecorderMacCore/Microphone/MicrophoneCaptureSessionError.hpp"
#include "RecorderMacCore/Microphone/MicrophoneDeviceCatalog.hpp"
#include "RecorderMacCore/Microphone/SystemMicrophoneCaptureSessionFactory.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using microphone_test::buffer;
using microphone_test::FakeAudioPlatform;
using microphone_test::microphone;
using microphone_test::RecordingSink;

// Holds what the captures of one test share: the platform, the sink, the delivery queue and the
// log. Captures themselves are locals of the tests, so they go before these members do.
class MicrophoneCaptureTest : public ::testing::Test {
protected:
    std::shared_ptr<MicrophoneCapture> makeCapture(std::optional<std::string> deviceID) {
        MicrophoneCapture::Collaborators collaborators;
        collaborators.writer = sink;
        collaborators.deliveryQueue = deliveryQueue;
        collaborators.deviceID = std::move(deviceID);
        // The fake is passed twice because it plays both parts, listing the devices and opening
        // the streams.
        collaborators.sessionFactory =
            std::make_shared<SystemMicrophoneCaptureSessionFactory>(platform, platform);
        // The catalogue is a temporary, so the provider has to work after the catalogue itself is
        // gone.
        collaborators.deviceSnapshot = MicrophoneDeviceCatalog(platform).snapshotProvider();
        // The callback holds a bare `this`, so no capture may outlive the fixture. The lock allows
        // lines to be logged from another thread than the test's.
        collaborators.log = [this](std::string_view prefix, std::string_view message) {
            const std::lock_guard lock(logMutex);
            logLines.push_back(std::string(prefix) + std::string(message));
        };
        return MicrophoneCapture::create(std::move(collaborators));
    }

    // Delivers a buffer and waits until the delivery queue has handled it.
    void deliver(std::int64_t time) {
        platform->deliver(buffer(time));
        // The queue is serial, so an empty task returns only after everything queued before it has
        // run.
        deliveryQueue->sync([] {});
    }
    std::vector<std::string> log() {
        const std::lock_guard lock(logMutex);
        return logLines;
    }

    const std::shared_ptr<FakeAudioPlatform> platform = std::make_shared<FakeAudioPlatform>();
    const std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    const std::shared_ptr<SerialQueue> deliveryQueue =
        std::make_shared<SerialQueue>(serialQueueLabel(QueueLabelSuffix::capture));
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(MicrophoneCaptureTest, GatePassesDropsWhilePausedAndSilencesWhileMuted) {
    platform->setDevices({microphone("mic")});
    const auto capture = makeCapture("mic");
    capture->start();

    deliver(1);
    capture->setEnabled(false);
    deliver(2);
    // The gate is changed on the delivery queue, in turn with the buffers, so the pause falls
    // exactly between buffers 2 and 3.
    deliveryQueue->sync([&] { capture->audioGate().setSessionPaused(true); });
    deliver(3); // paused and muted: dropped
    capture->setEnabled(true);
    deliver(4); // paused: dropped
    deliveryQueue->sync([&] { capture->audioGate().setSessionPaused(false); });
    deliver(5);

    const auto entries = sink->entries();
    // Of the five buffers 1 and 5 pass, 2 arrives silenced, and 3 and 4 are missing: a pause wins
    // over muting, and muting keeps the buffer so that the track has no gap.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].time, 1);
    EXPECT_FALSE(entries[0].silenced);
    EXPECT_EQ(entries[1].time, 2);
    EXPECT_TRUE(entries[1].silenced);
    EXPECT_EQ(entries[2].time, 5);
    EXPECT_FALSE(entries[2].silenced);
    // Muting never touched the session.
    EXPECT_EQ(platform->streams().size(), 1u);
    capture->stop();
}

TEST_F(MicrophoneCaptureTest, UnlistedDeviceStartsOnTheDefaultAndNoMicrophoneAtAllFails) {
    platform->setDevices({microphone("first"), microphone("default")}, "default");
    // "gone" is not listed, so the platform's default is taken although "first" stands before it
    // in the list.
    const auto capture = makeCapture("gone");
    capture->start();
    EXPECT_EQ(capture->deviceID(), std::optional<std::string>("default"));
    EXPECT_EQ(platform->runningDevices(), std::vector<std::string>{"default"});
    const auto stream = platform->streams().front();
    EXPECT_EQ(stream.request.sampleRate, 48'000);
    EXPECT_FALSE(stream.request.channels) << "the device's own channel count";
    capture->stop();

    platform->setDevices({});
    const auto lonely = makeCapture(std::nullopt);
    try {
        lonely->start();
        // `FAIL()` only leaves the test function, it does not throw, so the handler below cannot
        // swallow it. An exception of another type escapes the handler and fails the test as well.
        FAIL() << "started without a microphone";
    } catch (const MicrophoneCaptureSessionError& error) {
        EXPECT_STREQ(error.what(), "The selected microphone is no longer available.");
    }
    EXPECT_FALSE(lonely->isRecording());
}

TEST_F(MicrophoneCaptureTest, SessionThatDoesNotRunIsUnavailableAndLeavesTheCaptureStopped) {
    platform->setDevices({microphone("mic")});
    // The refusal acts when the stream is started, not when it is opened, and throws a plain
    // `runtime_error`; the capture has to turn that into its own error type.
    platform->refuse("mic");
    const auto capture = makeCapture("mic");
    try {
        capture->start();
        FAIL() << "started on a device that refuses";
    } catch (const MicrophoneCaptureSessionError& error) {
        EXPECT_STREQ(error.what(), "The selected microphone could not be activated.");
    }
    EXPECT_FALSE(capture->isRecording());
    // The stream was opened before it refused, so the platform has a record of it, and that record
    // must show that it was stopped.
    EXPECT_TRUE(platform->streams().front().stopped);
}

TEST_F(MicrophoneCaptureTest, BuffersThatDoNotHoldWhatTheySayAreDropped) {
    platform->setDevices({microphone("mic")});
    const auto capture = makeCapture("mic");
    capture->start();
    AudioSampleBuffer shortData = buffer(1);
    // The buffer still says it has 480 frames, but its plane no longer holds them.
    shortData.planes[0].resize(10);
    platform->deliver(std::move(shortData));
    AudioSampleBuffer noFrames = buffer(2, 0);
    platform->deliver(std::move(noFrames));
    // Only this call waits for the queue; being serial, it has then handled the two malformed
    // buffers too, so a count of one proves that they were dropped.
    deliver(3);
    ASSERT_EQ(sink->entries().size(), 1u);
    EXPECT_EQ(sink->entries()[0].time, 3);
}

TEST_F(MicrophoneCaptureTest, SelectDeviceRestartsOnTheNewDeviceOrOnlyNotesItWhenNotStarted) {
    platform->setDevices({microphone("a"), microphone("b")}, "a");
    const auto idle = makeCapture("a");
    idle->selectDevice("b");
    EXPECT_EQ(idle->deviceID(), std::optional<std::string>("b"));
    EXPECT_TRUE(platform->streams().empty());

    const auto capture = makeCapture("a");
    capture->start();
    capture->selectDevice("b");
    // Exactly one entry: the stream on "a" must have ended, not merely been joined by one on "b".
    EXPECT_EQ(platform->runningDevices(), std::vector<std::string>{"b"});
    EXPECT_EQ(capture->deviceID(), std::optional<std::string>("b"));
    // No device id means the platform's default, here "a".
    capture->selectDevice(std::nullopt);
    EXPECT_EQ(platform->runningDevices(), std::vector<std::string>{"a"});
    capture->stop();
}

TEST_F(MicrophoneCaptureTest, FailedSelectGoesBackToTheOldDeviceAndThrowsTheFirstError) {
    platform->setDevices({microphone("a"), microphone("b")}, "a");
    platform->refuse("b");
    const auto capture = makeCapture("a");
    capture->start();
    try {
        capture->selectDevice("b");
        FAIL() << "moved to a device that refuses";
    } catch (const MicrophoneCaptureSessionError& error) {
        // This is the error from "b", the first failure, not something from the way back to "a".
        EXPECT_EQ(error.kind(), MicrophoneCaptureSessionError::Kind::unavailable);
    }
    EXPECT_EQ(capture->deviceID(), std::optional<std::string>("a"));
    EXPECT_EQ(platform->runningDevices(), std::vector<std::string>{"a"});
    EXPECT_TRUE(capture->isRecording());
}

TEST_F(MicrophoneCaptureTest, ContinueKeepsAListedDeviceAndElseMovesByTheSelectionRule) {
    platform->setDevices({microphone("a"), microphone("b"), microphone("c")}, "b");
    const auto capture = makeCapture("c");
    capture->start();
    EXPECT_TRUE(capture->continueWithAvailableDevice());
    // The platform keeps a record of every stream ever opened, so a count of one rules out a
    // restart, even on the same device.
    EXPECT_EQ(platform->streams().size(), 1u) << "a listed device is not restarted";

    platform->setDevices({microphone("a"), microphone("b")}, "b");
    EXPECT_TRUE(capture->continueWithAvailableDevice());
    EXPECT_EQ(platform->runningDevices(), std::vector<std::string>{"b"});

    // The default still names "b", which is no longer listed, so the rule falls through to the
    // first device, "a".
    platform->setDevices({microphone("a")}, "b");
    EXPECT_TRUE(capture->continueWithAvailableDevice());
    EXPECT_EQ(platform->runningDevices(), std::vector<std::string>{"a"});
    EXPECT_TRUE(log().empty());
}

TEST_F(MicrophoneCaptureTest, NoMicrophoneLeftOrAFailedMoveIsLoggedAndAnsweredFalse) {
    platform->setDevices({microphone("a"), microphone("b")}, "a");
    const auto capture = makeCapture("a");
    capture->start();

    // Each of the three steps fails for another reason and adds one line: nothing is listed, the
    // only listed device refuses to start, and the listing itself throws.
    platform->setDevices({});
    EXPECT_FALSE(capture->continueWithAvailableDevice());
    platform->setDevices({microphone("b")});
    platform->refuse("b");
    EXPECT_FALSE(capture->continueWithAvailableDevice());
    platform->setUnreachable(true);
    EXPECT_FALSE(capture->continueWithAvailableDevice());

    EXPECT_EQ(log(), (std::vector<std::string>{
                         "[REC] no microphone is available; video capture will continue",
                         "[REC] microphone fallback failed; video capture will continue: The "
                         "selected microphone could not be activated.",
                         "[REC] microphone fallback failed; video capture will continue: "
                         "PulseAudio: the sound server cannot be reached"}));
}

TEST_F(MicrophoneCaptureTest, CaptureLeftStoppedByAFailedMoveRestartsWhenItsDeviceIsListedAgain) {
    platform->setDevices({microphone("a"), microphone("b")}, "b");
    const auto capture = makeCapture("a");
    capture->start();
    // "a" goes away and the move to "b" fails; "a" cannot be started either: nothing records.
    platform->setDevices({microphone("b")}, "b");
    // Refusing "a" does not end its running stream; it only keeps the capture from starting a new
    // one once the move has stopped the old.
    platform->refuse("a");
    platform->refuse("b");
    EXPECT_FALSE(capture->continueWithAvailableDevice());
    EXPECT_FALSE(capture->isRecording());
    // The id stays "a" even though nothing records, which is how the capture can recognise its
    // device when it comes back.
    EXPECT_EQ(capture->deviceID(), std::optional<std::string>("a"));

    platform->accept("a");
    // "b" is the default but still refuses, so success here can only come from "a".
    platform->setDevices({microphone("a"), microphone("b")}, "b");
    EXPECT_TRUE(capture->continueWithAvailableDevice());
    EXPECT_TRUE(capture->isRecording());
    EXPECT_EQ(platform->runningDevices(), std::vector<std::string>{"a"});
}

TEST_F(MicrophoneCaptureTest, CaptureWhoseDeviceVanishedUnderItRestartsWhenTheDeviceReturns) {
    platform->setDevices({microphone("a")}, "a");
    const auto capture = makeCapture("a");
    capture->start();
    // The stream stops running without the capture having asked for it, as when a device is
    // unplugged.
    platform->endStreams("a");
    platform->setDevices({});
    EXPECT_FALSE(capture->continueWithAvailableDevice());

    platform->setDevices({microphone("a")}, "a");
    // Being listed is not enough to leave the capture alone: its stream has ended, so it has to be
    // opened anew.
    EXPECT_TRUE(capture->continueWithAvailableDevice());
    EXPECT_TRUE(capture->isRecording());
    // Delivery goes through a running stream only, so the entry proves that the new stream is
    // wired to the sink.
    deliver(7);
    ASSERT_EQ(sink->entries().size(), 1u);
}

TEST_F(MicrophoneCaptureTest, CaptureNeverStartedOnlyNotesTheFallbackDevice) {
    platform->setDevices({microphone("b")}, "b");
    const auto capture = makeCapture("a");
    EXPECT_TRUE(capture->continueWithAvailableDevice());
    EXPECT_EQ(capture->deviceID(), std::optional<std::string>("b"));
    EXPECT_TRUE(platform->streams().empty());
}

TEST_F(MicrophoneCaptureTest, StopIsHarmlessTwiceAndBeforeStartAndLateBuffersGoNowhere) {
    platform->setDevices({microphone("a")});
    const auto never = makeCapture("a");
    never->stop();

    auto capture = makeCapture("a");
    capture->start();
    capture->stop();
    capture->stop();
    EXPECT_TRUE(platform->runningDevices().empty());
    // No stream runs after the stop, so the platform finds no handler to call and answers false.
    EXPECT_FALSE(platform->deliver(buffer(1)));
    capture.reset();
    EXPECT_TRUE(sink->entries().empty());
}

TEST_F(MicrophoneCaptureTest, ReleasedCaptureDropsBuffersStillOnTheirWay) {
    platform->setDevices({microphone("a")});
    auto capture = makeCapture("a");
    capture->start();
    // Hold the delivery queue so that a buffer waits there while the capture goes.
    std::promise<void> release;
    // The task blocks the serial queue until `release` is set. `share()` gives a copyable future,
    // so the lambda that holds it can be copied too.
    deliveryQueue->async([future = release.get_future().share()] { future.wait(); });
    // The fixture's own `deliver` would wait for the blocked queue and never return, so the
    // platform is called directly.
    platform->deliver(buffer(1));
    // The queue is still held here, so letting the capture go must not wait for it.
    capture.reset();
    release.set_value();
    deliveryQueue->sync([] {});
    EXPECT_TRUE(sink->entries().empty());
}

} // namespace
} // namespace wexi
