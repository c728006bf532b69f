/*
 * Drives a capture controller through fake streams, click monitors, devices and microphones, and
 * checks what reaches the host's event sink and what changes in a running recording. A recording
 * is started first and activated second; the fakes then fire by hand, and the sink's list is
 * compared with what the host should have heard. Reports arrive asynchronously, so a test waits
 * for a number of events, or settles before it asserts that nothing more came. Time is a manual
 * clock, which lets pauses and start times be checked to exact values.
 */
#include "ScreenCapture/ScreenCaptureFakes.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace wexi::screen_capture_testing {
namespace {

using EventsTest = ControllerFixture;
using Event = RecordingCaptureEvent;

// The tests that use clickMonitors[0] start from this configuration: one monitor exists once such
// a recording has started, even before it is activated.
RecordingConfig clickingConfig() {
    RecordingConfig config = smallConfig();
    config.clickEffectsEnabled = true;
    config.cursorOverlay = overlay("cursor-marker");
    return config;
}

// Activation opens the gate for clicks and abort shuts it. A click outside that span is lost, not
// held for later: four clicks are made and two are reported.
TEST_F(EventsTest, ClicksAreReportedOnlyWhileActive) {
    controller->start(clickingConfig(), sessionId);
    ASSERT_EQ(clickMonitors.size(), 1u);
    clickMonitors[0]->click(); // before the host was told: dropped
    // Lets the early click be handled while the gate is still shut. Without this it could be
    // handled after the activation and be counted as a third event.
    settle();
    controller->activate();
    clickMonitors[0]->click();
    clickMonitors[0]->click();
    EXPECT_EQ(events.waitFor(2), (std::vector{Event::cursorClicked(), Event::cursorClicked()}));
    controller->abort();
    clickMonitors[0]->click();
    settle();
    EXPECT_EQ(events.events().size(), 2u);
}

// Unlike a click, the end of the source outlives the wait for activation, because the host must
// learn of it. Two stops give one event, and after it neither clicks nor device changes are
// reported.
TEST_F(EventsTest, ASourceEndBeforeActivationIsHeldAndClosesTheGate) {
    controller->start(clickingConfig(), sessionId);
    stream().stopByItself();
    stream().stopByItself();
    settle();
    EXPECT_TRUE(events.events().empty());
    controller->activate();
    EXPECT_EQ(events.waitFor(1), std::vector{Event::sourceEnded()});
    clickMonitors[0]->click();
    devices->fire();
    settle();
    // A second activation neither repeats the held event nor reopens the gate.
    controller->activate();
    settle();
    EXPECT_EQ(events.events().size(), 1u);
}

// The end is reported once, though the stream stops twice, and clicks still pass afterwards: one
// sourceEnded and one cursorClicked make the two events.
TEST_F(EventsTest, ASourceEndAfterActivationLeavesTheGateOpen) {
    startAndActivate(clickingConfig());
    stream().stopByItself();
    stream().stopByItself();
    // A report from a stream that is not this recording's changes nothing.
    FakeStream other;
    stream().output.stopped(other, nullptr);
    clickMonitors[0]->click();
    EXPECT_EQ(events.waitFor(2), (std::vector{Event::sourceEnded(), Event::cursorClicked()}));
    settle();
    EXPECT_EQ(events.events().size(), 2u);
}

TEST_F(EventsTest, DeviceChangesMoveTheMicrophoneAndAreReportedWhileActive) {
    startAndActivate(smallConfig(true, true));
    devices->fire();
    EXPECT_EQ(events.waitFor(1),
              std::vector{Event::devicesChanged(RecorderSourceType::microphone)});
    // At least one fallback, since the number of calls is not part of the contract; what counts is
    // that the microphone ends up on the default device.
    EXPECT_GE(microphone().fallbacks.load(), 1);
    EXPECT_EQ(microphone().deviceID, "default-microphone");
    controller->abort();
    devices->fire();
    settle();
    EXPECT_EQ(events.events().size(), 1u);
}

TEST_F(EventsTest, ADeviceChangeWithoutMicrophoneIsReportedToo) {
    startAndActivate(smallConfig());
    devices->fire();
    EXPECT_EQ(events.waitFor(1),
              std::vector{Event::devicesChanged(RecorderSourceType::microphone)});
}

// The first delivery blocks inside the sink while two more clicks queue behind it, then the
// recording is aborted. Abort has to return while the sink is still blocked, because the test
// releases it afterwards.
TEST_F(EventsTest, EventsNotYetDeliveredAreDroppedAtTeardown) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> delivered{0};
    std::promise<void> firstArrived;
    // Every copy of the sink holds the token: once only the test's own is left, nothing queued
    // for that sink remains anywhere, so no later delivery can come.
    const auto token = std::make_shared<int>(0);
    controller->setEventSink([&, released, token](const RecordingCaptureEvent&) {
        // Blocks on the first event alone. A second one would also make set_value throw, as a
        // promise can be fulfilled once.
        if (delivered++ == 0) {
            firstArrived.set_value();
            released.wait();
        }
    });
    startAndActivate(clickingConfig());
    clickMonitors[0]->click();
    firstArrived.get_future().wait();
    clickMonitors[0]->click();
    clickMonitors[0]->click();
    // Gets both clicks past the gate and into the queue before the abort, so that the teardown has
    // something to drop.
    settle();
    controller->abort();
    release.set_value();
    // The sink call under way completes; the two behind it never come.
    settle();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (token.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // The sink refers to locals of this test, so it must be gone before they are. A count of 1
    // also proves that the controller let go of its own copy.
    ASSERT_EQ(token.use_count(), 1) << "a copy of the sink is still held";
    EXPECT_EQ(delivered.load(), 1);
}

TEST_F(EventsTest, OverlayUpdatesSwapTheFilterOfTheRunningStream) {
    RecordingConfig config = clickingConfig();
    config.markupOverlay = overlay("markup-marker");
    startAndActivate(config);
    controller->updateCaptureOverlays(overlay("bubble-marker"));
    ASSERT_EQ(stream().filterUpdates.size(), 1u);
    std::vector<std::uint32_t> kept;
    for (const auto& window : stream().filterUpdates[0].exceptingWindows)
        kept.push_back(window.windowID);
    // The new filter is built from the whole set, not the bubble alone: cursor, markup and bubble
    // give three windows.
    EXPECT_EQ(kept, (std::vector<std::uint32_t>{11, 13, 14}));

    // A bubble that cannot be found keeps the old filter; so does a display that went away.
    controller->updateCaptureOverlays(overlay("no-such-bubble"));
    screen->content.displays.clear();
    controller->updateCaptureOverlays(overlay("bubble-marker"));
    EXPECT_EQ(stream().filterUpdates.size(), 1u);

    screen->content.displays.push_back(ShareableDisplay{displayId, 1920, 1080, 1});
    controller->updateCaptureOverlays(std::nullopt);
    // No overlay means that the bubble is taken out, while the two given at the start stay: 3 - 1
    // = 2.
    ASSERT_EQ(stream().filterUpdates.size(), 2u);
    EXPECT_EQ(stream().filterUpdates[1].exceptingWindows.size(), 2u);

    // Finishing needs at least one frame in the video; without it finishCapture throws
    // missingVideo.
    deliverFrames(100ms);
    controller->finishCapture();
    controller->updateCaptureOverlays(overlay("bubble-marker"));
    EXPECT_EQ(stream().filterUpdates.size(), 2u);
}

TEST_F(EventsTest, SwitchingTheMicrophoneOnMidRecordingAddsASideFile) {
    startAndActivate(smallConfig(false, true));
    deliverFrames(200ms);
    controller->pause();
    clock.advance(1s);
    controller->resume();
    controller->setMicrophoneEnabled(false); // nothing to mute: no change
    EXPECT_TRUE(microphones.empty());
    // Without a microphone the choice is kept for one switched on later.
    EXPECT_EQ(controllerErrorOf([&] { controller->selectMicrophone("usb-mic"); }),
              Kind::notStarted);
    controller->setMicrophoneEnabled(true);
    ASSERT_EQ(microphones.size(), 1u);
    EXPECT_EQ(microphone().deviceID, "usb-mic");
    EXPECT_TRUE(microphone().started);
    const MediaTime micStart = clock.nowTime();
    // Half a second of sound in 50 steps of 10 ms, with a frame at every third step, so 17 frames.
    for (int tick = 0; tick < 50; ++tick) {
        microphone().deliver(clock.nowTime());
        if (tick % 3 == 0)
            stream().deliverFrame(clock.nowTime(), tick);
        clock.advance(10ms);
    }
    // Later switches only mute and unmute the same microphone.
    controller->setMicrophoneEnabled(false);
    controller->setMicrophoneEnabled(true);
    EXPECT_EQ(microphones.size(), 1u);
    controller->finishCapture();

    const SessionManifest saved = manifest();
    ASSERT_TRUE(saved.microphoneAudioPath);
    const std::string name = *saved.microphoneAudioPath;
    // 11 characters of prefix, then 36 and 4 more, make 51. The name thus differs from
    // microphone.caf, which a microphone present from the start writes.
    EXPECT_EQ(name.size(), std::string("microphone-").size() + 36 + 4);
    EXPECT_EQ(name.rfind("microphone-", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(folder() / name));
    // Its start is on the paused-time-free timeline, like the video's.
    EXPECT_NEAR(*saved.microphoneAudioStartTimeSeconds, micStart.toSeconds() - 1.0, 1e-6);
}

// The side file appears with the first sample taken after the resume. The clock does not move in
// between, so the dropped and the accepted sample carry the same time: the paused state decides,
// not the timestamp.
TEST_F(EventsTest, AMicrophoneSwitchedOnDuringAPauseStaysSilentUntilTheResume) {
    startAndActivate(smallConfig(false, true));
    deliverFrames(100ms);
    controller->pause();
    controller->setMicrophoneEnabled(true);
    settle();
    microphone().deliver(clock.nowTime());
    settle();
    EXPECT_TRUE(std::filesystem::is_empty(folder()) ||
                !std::filesystem::exists(folder() / "microphone.caf"));
    bool sideFileWritten = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
        sideFileWritten |= entry.path().filename().string().rfind("microphone-", 0) == 0;
    // Must hold before the second search, which adds to the same flag: a file found here would
    // make the later check pass by itself.
    EXPECT_FALSE(sideFileWritten);
    controller->resume();
    microphone().deliver(clock.nowTime());
    settle();
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
        sideFileWritten |= entry.path().filename().string().rfind("microphone-", 0) == 0;
    EXPECT_TRUE(sideFileWritten);
    EXPECT_TRUE(microphone().pausedFlagSetOnQueue);
    controller->abort();
}

// The error reaches the caller, no side file is left behind, and the recording goes on. The
// prepared error is used up by one start, so the second try succeeds.
TEST_F(EventsTest, AMicrophoneThatCannotStartLeavesTheRecordingAsItWas) {
    startAndActivate(smallConfig());
    nextMicrophoneStartError = std::make_exception_ptr(std::runtime_error("no microphone"));
    EXPECT_THROW(controller->setMicrophoneEnabled(true), std::runtime_error);
    settle();
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
        EXPECT_NE(entry.path().filename().string().rfind("microphone-", 0), 0u);
    // Another try creates a new capture: the failed one was removed.
    controller->setMicrophoneEnabled(true);
    EXPECT_EQ(microphones.size(), 2u);
    EXPECT_TRUE(microphone().started);
    controller->abort();
}

// Switching off what is not there is accepted, while switching on or selecting needs a recording.
// With one running, a device that refuses the selection passes its own error to the caller.
TEST_F(EventsTest, MicrophoneCommandsWithoutARecording) {
    EXPECT_NO_THROW(controller->setMicrophoneEnabled(false));
    EXPECT_EQ(controllerErrorOf([&] { controller->setMicrophoneEnabled(true); }), Kind::notStarted);
    EXPECT_EQ(controllerErrorOf([&] { controller->selectMicrophone("usb-mic"); }),
              Kind::notStarted);
    startAndActivate(smallConfig(true, false));
    controller->selectMicrophone("usb-mic");
    EXPECT_EQ(microphone().deviceID, "usb-mic");
    microphone().selectError = std::make_exception_ptr(std::runtime_error("busy"));
    EXPECT_THROW(controller->selectMicrophone("other"), std::runtime_error);
    controller->abort();
}

} // namespace
} // namespace wexi::screen_capture_testing
