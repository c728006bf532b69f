// The camera recorder: a preview's frames tapped, cut to 16:9 and written, with the microphone
// at start in the MP4's own track and one switched on later in a side file of its own.

#include "Platform/Base/PixelBufferPool.hpp"
#include "RecorderMacCore/Camera/CameraCaptureController.hpp"
#include "RecorderMacCore/Camera/CameraCaptureControllerError.hpp"
#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "RecorderMacCore/Camera/SyntheticTestPattern.hpp"
#include "RecorderMacCore/Markup/MarkupBatch.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "ScreenCapture/ScreenCaptureFakes.hpp"
#include "Support/FakeCameraHub.hpp"

#include <future>
#include <regex>
#include <thread>

namespace wexi::screen_capture_testing {
namespace {

using CameraKind = CameraCaptureControllerError::Kind;

using testing_support::FakeCameraHub;

// Probe output may hold a number as a JSON string or as a plain number, and both forms are
// accepted. Text that is not numeric makes std::stod throw, which fails the test.
double number(const nlohmann::json& value) {
    return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

RecordingConfig cameraConfig(bool microphone = false) {
    RecordingConfig config{
        .target = CaptureTarget::Camera{"camera:0000000000000001", "fmt-2-320x240-420v"}};
    config.includeMicrophone = microphone;
    return config;
}

// Gives each test its own folder, session and controller. A frame goes from deliverFrame() through
// the fake hub to the controller and into raw-video.mp4, with time coming from a clock that moves
// when a test or deliverFrame() advances it. The microphone fakes come from the base class, and
// microphone() is usable once the controller has asked for one.
class CameraRecordingTest : public ::testing::Test, protected FakeMicrophoneFactory {
protected:
    void SetUp() override {
        store->createSession(sessionId);
        // A 4:3 camera: the recording is its centred 16:9 cut.
        hub->format = CameraRecordingFormat{320, 240, CameraCropRect{0, 30, 320, 180}, 320, 180};
        controller = makeController();
    }

    // Tests hand frames in faster than real time: by default none may be dropped for room.
    std::shared_ptr<CameraCaptureController>
    makeController(std::size_t frameQueueCapacity = 100'000, WallClock wallClock = {}) {
        CameraCaptureControllerCollaborators collaborators;
        collaborators.wallClock = std::move(wallClock);
        collaborators.artifactStore = store;
        collaborators.hub = hub;
        collaborators.makeMicrophoneCapture = microphoneFactory();
        collaborators.deviceNotifications = devices;
        // Counting the calls lets a test prove that the disk was not looked at, which the returned
        // value alone could not show.
        collaborators.freeBytes = [this](const std::filesystem::path&) {
            ++freeBytesAsked;
            return freeBytes;
        };
        collaborators.writerOptions.clock = clock.function();
        // Tests deliver frames faster than real time: the writer must not refuse any for room.
        collaborators.writerOptions.videoQueueCapacity = 100'000;
        collaborators.writerOptions.audioQueueCapacity = 100'000;
        collaborators.writerOptions.encoderThreads = 1;
        collaborators.frameQueueCapacity = frameQueueCapacity;
        // The fake hub gives frames only when a test hands them in, after the start.
        collaborators.firstFrameWait = std::chrono::milliseconds::zero();
        return CameraCaptureController::create(std::move(collaborators));
    }

    // One camera frame of the format's size at the clock's time, then one frame interval on.
    void deliverFrame(int width = 320, int height = 240) {
        VideoFrame frame;
        frame.pixels = SyntheticTestPattern(width, height).render(frameNumber++);
        // The frame is stamped before the clock moves on, so a test that reads nowTime() just
        // before a delivery knows the exact start time to expect in the manifest.
        frame.presentationTime = clock.nowTime();
        frame.duration = MediaTime::make(1, 30);
        hub->deliver(frame);
        // Integer division gives 33,333,333 ns, so 30 frames span 999,999,990 ns and not quite a
        // second. Tests that compare times inside the file therefore allow a small tolerance.
        clock.advance(std::chrono::nanoseconds(1'000'000'000 / 30));
    }
    void deliverFrames(int count) {
        for (int index = 0; index < count; ++index) {
            deliverFrame();
        }
    }

    std::filesystem::path folder() const { return root.path() / sessionId; }
    SessionManifest manifest() { return store->load(sessionId); }
    // A picture is one packet in the video stream, so the size of this list is the number of
    // frames that were written.
    nlohmann::json videoPackets() {
        return testing::probePackets(folder() / "raw-video.mp4", "v:0");
    }

    // Members are initialised in the order they are declared: root has to come before store, which
    // takes its path.
    testing_support::TemporaryFolder root{"camera-recording"};
    std::shared_ptr<SessionArtifactStore> store =
        std::make_shared<SessionArtifactStore>(root.path());
    // folder() and manifest() follow this value, so a test can assign a new id and create that
    // session to begin afresh.
    std::string sessionId = "session_" + UUID::random().hexDigits();
    std::shared_ptr<FakeCameraHub> hub = std::make_shared<FakeCameraHub>();
    std::shared_ptr<FakeDeviceObserver> devices = std::make_shared<FakeDeviceObserver>();
    ManualClock clock;
    std::optional<std::int64_t> freeBytes;
    int freeBytesAsked = 0;
    std::uint64_t frameNumber = 0;
    // Declared last, so the fixture lets go of it first, while the members its callbacks use
    // through the captured this pointer still exist.
    std::shared_ptr<CameraCaptureController> controller;
};

// Gives an empty optional when the call succeeds, which compares unequal to every kind. An
// exception of another type is not caught, so it cannot pass for the expected error.
template <class Call>
std::optional<CameraKind> cameraErrorOf(Call&& call) {
    try {
        call();
    } catch (const CameraCaptureControllerError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST_F(CameraRecordingTest, RecordsTheCutPictureWithTheMicrophoneInItsOwnTrack) {
    const RecordingStart started = controller->start(cameraConfig(true), sessionId);
    EXPECT_FALSE(started.markupOverlayIncluded);
    EXPECT_EQ(manifest().phase, Phase::capturing);
    EXPECT_EQ(manifest().rawVideoPath, "raw-video.mp4");
    const MediaTime first = clock.nowTime();
    for (int index = 0; index < 30; ++index) {
        // The clock moves only in deliverFrame(), so the sound handed in first carries the same
        // time as the picture that follows it.
        microphone().deliver(clock.nowTime(), 1600);
        deliverFrame();
    }
    EXPECT_EQ(controller->finishCapture(), sessionId);
    EXPECT_FALSE(hub->attached());
    EXPECT_EQ(microphone().stops, 1);

    const SessionManifest saved = manifest();
    EXPECT_EQ(saved.phase, Phase::artifactsReady);
    EXPECT_EQ(saved.embeddedAudio, true);
    EXPECT_DOUBLE_EQ(*saved.videoStartTimeSeconds, first.toSeconds());
    // Sound in the MP4's own track and a side file exclude each other here: embeddedAudio is true
    // and no separate path is named.
    EXPECT_FALSE(saved.microphoneAudioPath);
    EXPECT_FALSE(saved.systemAudioPath);
    const auto probed = testing::probe(folder() / "raw-video.mp4");
    ASSERT_EQ(probed["streams"].size(), 2u);
    for (const auto& stream : probed["streams"]) {
        if (stream["codec_type"] == "video") {
            EXPECT_EQ(stream["width"], 320);
            // A 16:9 picture 320 wide is 320 * 9 / 16 = 180 high, so the cut leaves out (240 -
            // 180) / 2 = 30 rows above and below.
            EXPECT_EQ(stream["height"], 180);
        } else {
            EXPECT_EQ(stream["codec_type"], "audio");
        }
    }
    EXPECT_EQ(videoPackets().size(), 30u);
}

TEST_F(CameraRecordingTest, AFormatCloseTo16By9IsWrittenWhole) {
    // The controller from SetUp() already exists, but it shares this hub and has not started, so
    // start() sees the new format. 320 by 180 is 16:9 as it is and needs no cut.
    hub->format = CameraRecordingFormat{320, 180, std::nullopt, 320, 180};
    controller->start(cameraConfig(), sessionId);
    for (int index = 0; index < 10; ++index) {
        deliverFrame(320, 180);
    }
    controller->finishCapture();
    EXPECT_EQ(manifest().embeddedAudio, false);
    const auto probed = testing::probe(folder() / "raw-video.mp4");
    ASSERT_EQ(probed["streams"].size(), 1u);
    EXPECT_EQ(probed["streams"][0]["height"], 180);
    EXPECT_EQ(videoPackets().size(), 10u);
}

TEST_F(CameraRecordingTest, AFrameOfAnotherSizeIsDroppedNotReadThroughTheCut) {
    // The cut takes rows 30 to 209 and 320 columns, while a 160 by 120 picture has only 120 rows.
    // Applying the cut to it would read outside the buffer, so a frame must have the format's own
    // size.
    controller->start(cameraConfig(), sessionId);
    // Smaller than the cut, and larger: neither reaches the file.
    deliverFrame(160, 120);
    deliverFrame(640, 480);
    // With both frames dropped the recording has no picture at all, and the finish reports it just
    // as if the camera had sent nothing.
    EXPECT_EQ(cameraErrorOf([&] { controller->finishCapture(); }), CameraKind::missingVideo);
}

TEST_F(CameraRecordingTest, StartRefusalsLeaveNothingAttached) {
    // Not a camera target: refused before anything is attached.
    EXPECT_EQ(cameraErrorOf([&] {
                  controller->start(RecordingConfig{.target = CaptureTarget::Display{"d"}},
                                    sessionId);
              }),
              CameraKind::invalidTarget);
    EXPECT_EQ(hub->log.count("attachRecordingSink"), 0);

    // No preview: the hub's own error.
    hub->format.reset();
    auto noPreview = makeController();
    // The hub's error has to arrive unchanged. cameraErrorOf() catches the controller's own error
    // type only, so this case needs its own try block.
    try {
        noPreview->start(cameraConfig(), sessionId);
        ADD_FAILURE() << "started without a preview";
    } catch (const CameraHubError& error) {
        EXPECT_EQ(error.kind(), CameraHubError::Kind::notPreviewing);
    }
    EXPECT_FALSE(hub->attached());
}

TEST_F(CameraRecordingTest, TheDiskIsCheckedOnlyForALimitedRecording) {
    // A missing, zero or negative limit all mean an unlimited recording.
    for (const std::optional<double> limit :
         {std::optional<double>(), std::optional(0.0), std::optional(-5.0)}) {
        // One free byte would fail any disk check, so a start that succeeds shows that none was
        // made.
        freeBytes = 1;
        auto unlimited = makeController();
        unlimited->start(
            [&] {
                auto config = cameraConfig();
                config.maxDurationSeconds = limit;
                return config;
            }(),
            sessionId);
        // The next round starts on the same session, so an aborted recording must leave it usable.
        unlimited->abort();
    }
    EXPECT_EQ(freeBytesAsked, 0);

    // A fresh session is needed because an aborted one stays in the capturing phase, and the
    // refused start below must be seen to leave the phase at preparing.
    sessionId = "session_" + UUID::random().hexDigits();
    store->createSession(sessionId);
    auto limited = makeController();
    auto config = cameraConfig(true);
    config.maxDurationSeconds = 60;
    try {
        limited->start(config, sessionId);
        ADD_FAILURE() << "started without room";
    } catch (const CaptureControllerError& error) {
        EXPECT_EQ(error.kind(), CaptureControllerError::Kind::insufficientDiskSpace);
        EXPECT_GT(error.missingBytes(), 0);
    }
    EXPECT_FALSE(hub->attached());
    EXPECT_EQ(manifest().phase, Phase::preparing);
    // The refusal comes before the phase changes and before the video file is created, so there is
    // nothing to clean up.
    EXPECT_FALSE(std::filesystem::exists(folder() / "raw-video.mp4"));
}

TEST_F(CameraRecordingTest, PausedFramesAreDroppedAndTheResumeLeavesNoGap) {
    controller->start(cameraConfig(), sessionId);
    // Each operation runs after the frames handed in before it.
    deliverFrames(30);
    controller->pause();
    deliverFrames(30);
    controller->resume();
    deliverFrames(30);
    controller->finishCapture();
    const auto packets = videoPackets();
    ASSERT_EQ(packets.size(), 60u);
    // Packet 29 is the last before the pause and packet 30 the first after it. Their camera times
    // lie 31 frames apart, a little over one second, but in the file they must be one frame apart.
    EXPECT_NEAR(number(packets[30]["pts_time"]) - number(packets[29]["pts_time"]), 1 / 30.0, 2e-3);
    // 60 written frames counted from zero put the last one at 59 / 30, about 1.967 s; with the
    // pause left in, it would be a second later.
    EXPECT_NEAR(number(packets[59]["pts_time"]), 59 / 30.0, 2e-3);
}

TEST_F(CameraRecordingTest, APauseBeforeTheFirstFrameShiftsNothing) {
    controller->start(cameraConfig(), sessionId);
    controller->pause();
    clock.advance(2s);
    controller->resume();
    // The video starts at its first frame, not at start(). The two paused seconds lie before that
    // frame, so subtracting them as well would give a start time that is too early.
    const MediaTime first = clock.nowTime();
    deliverFrames(10);
    controller->finishCapture();
    EXPECT_DOUBLE_EQ(*manifest().videoStartTimeSeconds, first.toSeconds());
    EXPECT_NEAR(number(videoPackets()[0]["pts_time"]), 0, 1e-6);
}

TEST_F(CameraRecordingTest, FinishingWithoutAFrameIsARecoverableMissingVideo) {
    controller->start(cameraConfig(true), sessionId);
    EXPECT_EQ(cameraErrorOf([&] { controller->finishCapture(); }), CameraKind::missingVideo);
    // A finish that throws still leaves the session in a definite phase, detaches from the hub and
    // stops the microphone once.
    EXPECT_EQ(manifest().phase, Phase::recoverableFailure);
    EXPECT_FALSE(hub->attached());
    EXPECT_EQ(microphone().stops, 1);
}

// A wall clock whose first reading after `arm()` fails, as a manifest update at the finish may.
class FailingOnceClock {
public:
    void arm() { *armed_ = true; }
    // The returned function holds the shared state, not this object, so arm() affects a clock
    // already handed to a controller.
    WallClock clock() const {
        return [armed = armed_, failures = failures_] {
            // The counter moves only once armed: the first reading then sees 0 and throws, the
            // next sees 1 and returns the time. That lets the update which records the failure
            // itself succeed.
            if (*armed && (*failures)++ == 0) {
                throw std::runtime_error("no time");
            }
            return std::chrono::system_clock::now();
        };
    }

private:
    std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> failures_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(CameraRecordingTest, AFailedManifestUpdateAtTheFinishIsRecordedAsARecoverableFailure) {
    FailingOnceClock wallClock;
    // Replaces the controller from SetUp(), which has no failing clock. Arming comes after the
    // start, so the start's own manifest updates go through.
    controller = makeController(100'000, wallClock.clock());
    controller->start(cameraConfig(), sessionId);
    deliverFrames(10);
    wallClock.arm();
    EXPECT_THROW(controller->finishCapture(), std::runtime_error);
    EXPECT_EQ(manifest().phase, Phase::recoverableFailure);
    EXPECT_FALSE(hub->attached());
    // Listed, and kept by a sweep that removes every unrecoverable session.
    EXPECT_EQ(store->recoverableSessions().size(), 1u);
    EXPECT_TRUE(store->sweepUnrecoverable(std::chrono::system_clock::now() + 48h).empty());
    // Nothing is left open: the recording is over.
    EXPECT_EQ(cameraErrorOf([&] { controller->finishCapture(); }), CameraKind::notStarted);
}

TEST_F(CameraRecordingTest, ARecoverableFailureAtTheFinishNamesWhatTheRecordingWrote) {
    FailingOnceClock wallClock;
    controller = makeController(100'000, wallClock.clock());
    controller->start(cameraConfig(), sessionId);
    const MediaTime first = clock.nowTime();
    deliverFrames(10);
    // The microphone was off at the start, so the MP4 has no track for it and its sound goes to a
    // side file that begins ten frames after the video.
    controller->setMicrophoneEnabled(true);
    const MediaTime audioStart = clock.nowTime();
    for (int index = 0; index < 30; ++index) {
        microphone().deliver(clock.nowTime(), 1600);
        deliverFrame();
    }
    wallClock.arm();
    EXPECT_THROW(controller->finishCapture(), std::runtime_error);

    // The session finalises from its manifest alone: the video, its start and the closed side
    // file with its own start.
    const SessionManifest saved = manifest();
    EXPECT_EQ(saved.phase, Phase::recoverableFailure);
    EXPECT_EQ(saved.rawVideoPath, "raw-video.mp4");
    ASSERT_TRUE(saved.videoStartTimeSeconds);
    EXPECT_DOUBLE_EQ(*saved.videoStartTimeSeconds, first.toSeconds());
    EXPECT_EQ(saved.embeddedAudio, false);
    ASSERT_TRUE(saved.microphoneAudioPath);
    EXPECT_TRUE(std::filesystem::exists(folder() / *saved.microphoneAudioPath));
    ASSERT_TRUE(saved.microphoneAudioStartTimeSeconds);
    EXPECT_DOUBLE_EQ(*saved.microphoneAudioStartTimeSeconds, audioStart.toSeconds());
    // Ten frames before the switch-on and thirty after it: the failed manifest update costs no
    // picture, as the file is complete by then.
    EXPECT_EQ(videoPackets().size(), 40u);
}

TEST_F(CameraRecordingTest, OperationsWithoutARecordingAreNotStarted) {
    EXPECT_EQ(cameraErrorOf([&] { controller->pause(); }), CameraKind::notStarted);
    EXPECT_EQ(cameraErrorOf([&] { controller->resume(); }), CameraKind::notStarted);
    EXPECT_EQ(cameraErrorOf([&] { controller->finishCapture(); }), CameraKind::notStarted);
    EXPECT_EQ(cameraErrorOf([&] { controller->setMicrophoneEnabled(true); }),
              CameraKind::notStarted);
    // Switching the microphone off and aborting ask for a state that already holds, so unlike the
    // calls above they do nothing and throw nothing.
    controller->setMicrophoneEnabled(false);
    controller->abort();

    // A finished controller answers as one that was never started: finishing again does not return
    // the old session.
    auto finished = makeController();
    finished->start(cameraConfig(), sessionId);
    deliverFrames(3);
    finished->finishCapture();
    EXPECT_EQ(cameraErrorOf([&] { finished->finishCapture(); }), CameraKind::notStarted);
    EXPECT_EQ(cameraErrorOf([&] { finished->pause(); }), CameraKind::notStarted);
}

TEST_F(CameraRecordingTest, MarkupIsUnavailableAndOverlaysChangeNothing) {
    controller->start(cameraConfig(), sessionId);
    // Overlay updates are accepted and ignored, while the markup calls below are refused with an
    // error.
    controller->updateCaptureOverlays(CaptureOverlayConfig{1, "bubble"});
    for (const auto& call :
         std::vector<std::function<void()>>{[&] {
                                                controller->applyMarkup(MarkupBatch{"b", 0, 1, {}});
                                            },
                                            [&] { controller->captureMarkupBarrier(); }}) {
        try {
            call();
            ADD_FAILURE() << "markup was available";
        } catch (const MarkupSceneError& error) {
            EXPECT_EQ(error.kind(), MarkupSceneError::Kind::unavailable);
        }
    }
    controller->abort();
}

TEST_F(CameraRecordingTest, AbortDiscardsTheRecordingAndStopsEverything) {
    controller->start(cameraConfig(true), sessionId);
    // The microphone already runs since the start, so this must not create a second capture; the
    // single stop checked below belongs to the one from the start.
    controller->setMicrophoneEnabled(true);
    deliverFrames(5);
    controller->abort();
    EXPECT_FALSE(hub->attached());
    EXPECT_EQ(microphone().stops, 1);
    EXPECT_EQ(devices->count(), 0u);
    // Abort leaves the manifest's phase as it was and does not mark the session as failed or
    // finished.
    EXPECT_EQ(manifest().phase, Phase::capturing);
    EXPECT_EQ(cameraErrorOf([&] { controller->pause(); }), CameraKind::notStarted);
}

TEST_F(CameraRecordingTest, AMicrophoneSwitchedOnLaterGetsASideFileThatTheManifestNames) {
    controller->start(cameraConfig(), sessionId);
    // Switching off a microphone that was never on must not create a capture just to mute it.
    controller->setMicrophoneEnabled(false);
    EXPECT_TRUE(microphones.empty());
    deliverFrames(10);
    controller->setMicrophoneEnabled(true);
    ASSERT_EQ(microphones.size(), 1u);
    EXPECT_TRUE(microphone().started);
    const MediaTime audioStart = clock.nowTime();
    for (int index = 0; index < 30; ++index) {
        microphone().deliver(clock.nowTime(), 1600);
        deliverFrame();
    }
    // Later calls mute and unmute the same capture.
    controller->setMicrophoneEnabled(false);
    // Muting keeps the existing capture, so the side file stays one file with one start time
    // however often the switch is used.
    EXPECT_EQ(microphones.size(), 1u);
    controller->finishCapture();

    const SessionManifest saved = manifest();
    EXPECT_EQ(saved.embeddedAudio, false);
    ASSERT_TRUE(saved.microphoneAudioPath);
    // The name is an upper-case UUID in groups of 8, 4, 4, 4 and 12 digits between the prefix and
    // the extension.
    EXPECT_TRUE(std::regex_match(*saved.microphoneAudioPath,
                                 std::regex("microphone-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"
                                            "\\.caf")))
        << *saved.microphoneAudioPath;
    EXPECT_TRUE(std::filesystem::exists(folder() / *saved.microphoneAudioPath));
    EXPECT_DOUBLE_EQ(*saved.microphoneAudioStartTimeSeconds, audioStart.toSeconds());
    // The video has no audio track of its own.
    EXPECT_EQ(testing::probe(folder() / "raw-video.mp4")["streams"].size(), 1u);
}

TEST_F(CameraRecordingTest, AMicrophoneSwitchedOnDuringAPauseStaysSilentUntilTheResume) {
    controller->start(cameraConfig(), sessionId);
    deliverFrames(5);
    controller->pause();
    controller->setMicrophoneEnabled(true);
    // The paused flag is set on the microphone's queue. Running an empty block there waits for the
    // work queued before it, so the flag can be read without a race.
    microphone().queue->sync([] {});
    EXPECT_TRUE(microphone().paused);
    controller->resume();
    microphone().queue->sync([] {});
    EXPECT_FALSE(microphone().paused);
    EXPECT_TRUE(microphone().pausedFlagSetOnQueue);
    controller->abort();
}

TEST_F(CameraRecordingTest, AMicrophoneThatCannotStartLeavesNoSideFile) {
    controller->start(cameraConfig(), sessionId);
    deliverFrames(5);
    // The error applies to the next start only, which is why the second switch-on below succeeds.
    nextMicrophoneStartError =
        std::make_exception_ptr(std::runtime_error("The selected microphone is gone."));
    EXPECT_THROW(controller->setMicrophoneEnabled(true), std::runtime_error);
    // The recording goes on without it, and a later switch-on tries again.
    deliverFrames(5);
    controller->setMicrophoneEnabled(true);
    // The failed capture counts as the first; the retry makes a new one and does not reuse it.
    EXPECT_EQ(microphones.size(), 2u);
    controller->finishCapture();
    std::size_t sideFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        sideFiles += entry.path().extension() == ".caf";
    }
    // The second capture delivered nothing: no file for it either.
    EXPECT_EQ(sideFiles, 0u);
    EXPECT_FALSE(manifest().microphoneAudioPath);
}

TEST_F(CameraRecordingTest, ASelectedMicrophoneIsKeptForTheNextSwitchOn) {
    controller->start(cameraConfig(), sessionId);
    // There is a recording but no running microphone to move, so the call throws. The choice is
    // remembered all the same, and the switch-on below uses it.
    EXPECT_EQ(cameraErrorOf([&] { controller->selectMicrophone("usb-microphone"); }),
              CameraKind::notStarted);
    controller->setMicrophoneEnabled(true);
    EXPECT_EQ(microphone().deviceID, "usb-microphone");
    // With the microphone running, the same call moves the current capture and throws nothing.
    controller->selectMicrophone("other-microphone");
    EXPECT_EQ(microphone().deviceID, "other-microphone");
    controller->abort();
}

TEST_F(CameraRecordingTest, ADeviceChangeMovesTheMicrophoneOnlyWhileRecording) {
    controller->start(cameraConfig(), sessionId);
    ASSERT_EQ(devices->count(), 1u);
    // Without a microphone there is nothing to move.
    devices->fire();
    controller->setMicrophoneEnabled(true);
    devices->fire();
    // The device change is handled asynchronously, so this polls for at most about 1000 * 2 ms = 2
    // s.
    for (int attempt = 0; attempt < 1000 && microphone().fallbacks == 0; ++attempt) {
        std::this_thread::sleep_for(2ms);
    }
    // Exactly one fallback: the change fired before the microphone existed must not have been kept
    // and applied later.
    EXPECT_EQ(microphone().fallbacks, 1);
    deliverFrames(3);
    controller->finishCapture();
    EXPECT_EQ(devices->count(), 0u);
}

// Waits for what the manifest's updates, saved off the record queue, make true.
template <class Condition>
bool eventually(Condition condition) {
    // Waits up to about 2000 * 10 ms = 20 s, then checks once more so that a change during the
    // last sleep still counts.
    for (int attempt = 0; attempt < 2'000; ++attempt) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A recording whose finish never comes (its process ended) is offered from what reached the
// disk: the manifest stays "capturing" but names the video's start time and whether the raw
// video carries the sound, and the store lists it once a whole fragment is written.
TEST_F(CameraRecordingTest, ARecordingThatNeverFinishesIsListedFromWhatReachedTheDisk) {
    for (const bool withMicrophone : {false, true}) {
        SCOPED_TRACE(withMicrophone ? "with the microphone" : "without a microphone");
        // The first round ends in a finished session, so the second needs one of its own.
        sessionId = "session_" + UUID::random().hexDigits();
        store->createSession(sessionId);
        controller = makeController();
        controller->start(cameraConfig(withMicrophone), sessionId);
        EXPECT_EQ(manifest().embeddedAudio, withMicrophone);
        const MediaTime first = clock.nowTime();
        // 90 frames are three seconds of video, enough for a whole fragment to reach the disk
        // while the recording is still open.
        for (int index = 0; index < 90; ++index) {
            if (withMicrophone) {
                microphone().deliver(clock.nowTime(), 1600);
            }
            deliverFrame();
        }
        // Being in the list is not enough: the session must also be finalizable. One that is not
        // listed yet gives false, so eventually() keeps asking.
        const auto listed = [&] {
            for (const RecoverableSession& session : store->recoverableSessions()) {
                if (session.sessionId == sessionId) {
                    return session.kind == RecoverableSession::Kind::finalizable;
                }
            }
            return false;
        };
        EXPECT_TRUE(eventually(listed));
        const SessionManifest saved = manifest();
        EXPECT_EQ(saved.phase, Phase::capturing);
        ASSERT_TRUE(saved.videoStartTimeSeconds);
        EXPECT_DOUBLE_EQ(*saved.videoStartTimeSeconds, first.toSeconds());
        EXPECT_EQ(saved.embeddedAudio, withMicrophone);

        // The finish still has the last word.
        controller->finishCapture();
        EXPECT_EQ(manifest().phase, Phase::artifactsReady);
    }
}

// The camera was unplugged: what it gave is on disk once the recording has been told, with the
// microphone's sound that the pictures cover, and stays there whatever ends the process.
TEST_F(CameraRecordingTest, TheCameraEndingHandsWhatItGaveToTheFileSystem) {
    controller->start(cameraConfig(true), sessionId);
    for (int index = 0; index < 45; ++index) {
        microphone().deliver(clock.nowTime(), 1600);
        deliverFrame();
    }
    controller->sourceEnded();
    // As a kill would leave it: the file as it is on disk now.
    const std::filesystem::path kept = root.path() / "kept.mp4";
    // The copy is taken before the finish, so what is probed cannot include anything that
    // finishCapture() adds.
    std::filesystem::copy_file(folder() / "raw-video.mp4", kept);
    const nlohmann::json packets = testing::probePackets(kept, "v:0");
    const nlohmann::json sound = testing::probePackets(kept, "a:0");
    // Every picture but the newest two: one that the encoder is still working on, and one that
    // the writer holds so that the end can still make it last; and the sound that they cover.
    EXPECT_GE(packets.size(), 43u);
    ASSERT_FALSE(sound.empty());
    // A packet's end is its start plus its duration. 45 pictures less the newest two leave 43, so
    // the sound must reach at least 43 / 30, about 1.43 s.
    EXPECT_GE(number(sound.back()["pts_time"]) + number(sound.back()["duration_time"]), 43 / 30.0);
    controller->finishCapture();
}

TEST_F(CameraRecordingTest, ASideFileIsNamedInTheManifestWithItsFirstBuffer) {
    controller->start(cameraConfig(), sessionId);
    deliverFrames(10);
    controller->setMicrophoneEnabled(true);
    const MediaTime audioStart = clock.nowTime();
    // One buffer is enough to get the side file named, and its time becomes the file's start time.
    microphone().deliver(audioStart, 1600);
    deliverFrame();
    ASSERT_TRUE(eventually([&] { return manifest().microphoneAudioPath.has_value(); }));
    const SessionManifest capturing = manifest();
    EXPECT_EQ(capturing.phase, Phase::capturing);
    EXPECT_DOUBLE_EQ(*capturing.microphoneAudioStartTimeSeconds, audioStart.toSeconds());
    EXPECT_TRUE(std::filesystem::exists(folder() / *capturing.microphoneAudioPath));

    controller->finishCapture();
    const SessionManifest finished = manifest();
    EXPECT_EQ(finished.phase, Phase::artifactsReady);
    // The finish must keep the name saved during the recording, since the file on disk already
    // bears it.
    EXPECT_EQ(finished.microphoneAudioPath, capturing.microphoneAudioPath);
}

TEST_F(CameraRecordingTest, FramesBeyondTheQueueAreDroppedAndCounted) {
    // Room for two frames only; the other tests use a queue large enough that none is dropped.
    controller = makeController(2);
    controller->start(cameraConfig(true), sessionId);
    // Hold the record queue while the camera delivers.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The microphone is switched on in this test because its queue is the record queue. The block
    // waits there until released, so no frame can be taken from the controller's queue meanwhile.
    microphone().queue->async([released] { released.wait(); });
    deliverFrames(10);
    // Ten frames meet two places, so eight are dropped. The drop happens during delivery, so the
    // count is exact although the record queue is still blocked.
    EXPECT_EQ(controller->droppedFrameCount(), 8u);
    // The release has to come before the finish, which runs after the frames already queued and
    // would otherwise wait for the blocked queue for ever.
    release.set_value();
    controller->finishCapture();
    EXPECT_EQ(videoPackets().size(), 2u);
}

} // namespace
} // namespace wexi::screen_capture_testing
