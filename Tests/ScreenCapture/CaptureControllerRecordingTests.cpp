#include "Platform/Media/CAFFileLayout.hpp"
#include "Platform/Media/CAFWriter.hpp"
#include "Platform/Media/MP4BoxFile.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "ScreenCapture/ScreenCaptureFakes.hpp"

#include <cmath>
#include <future>
#include <thread>

namespace wexi::screen_capture_testing {
namespace {

using RecordingTest = ControllerFixture;

double number(const nlohmann::json& value) {
    return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

nlohmann::json videoPackets(const std::filesystem::path& file) {
    return testing::probePackets(file, "v:0");
}

double seconds(MediaTime time) {
    return time.toSeconds();
}

// Root mean square of the decoded samples of the first channel between two times.
double levelBetween(const testing::DecodedAudio& audio, double from, double to) {
    const auto first = static_cast<std::size_t>(from * audio.sampleRate);
    const auto last = std::min(audio.frames(), static_cast<std::size_t>(to * audio.sampleRate));
    double sum = 0;
    for (std::size_t index = first; index < last; ++index)
        sum += audio.channels[0][index] * audio.channels[0][index];
    return last > first ? std::sqrt(sum / static_cast<double>(last - first)) : 0;
}

TEST_F(RecordingTest, TheFirstCompleteFrameStartsTheVideo) {
    startAndActivate(smallConfig());
    stream().deliverFrame(clock.nowTime(), 0, ScreenFrameStatus::idle);
    stream().deliverFrame(clock.nowTime() + MediaTime::make(1, 100), 0, std::nullopt);
    clock.advance(100ms);
    const MediaTime first = clock.nowTime();
    deliverFrames(1000ms);

    EXPECT_EQ(controller->finishCapture(), sessionId);
    const SessionManifest saved = manifest();
    EXPECT_EQ(saved.phase, Phase::artifactsReady);
    EXPECT_EQ(saved.rawVideoPath, "raw-video.mp4");
    ASSERT_TRUE(saved.videoStartTimeSeconds);
    EXPECT_DOUBLE_EQ(*saved.videoStartTimeSeconds, seconds(first));
    EXPECT_EQ(saved.embeddedAudio, false);
    EXPECT_FALSE(saved.systemAudioPath);
    const auto packets = videoPackets(folder() / "raw-video.mp4");
    ASSERT_EQ(packets.size(), 30u);
    EXPECT_NEAR(number(packets[0]["pts_time"]), 0, 1e-6);
}

// The start is answered once the first frame is in the raw video and its time in the manifest, so
// that a process that ends at once leaves a session that recovery finalises; a pause is answered
// once everything recorded before it is in the files but the pictures the encoder and the writer
// hold and the milliseconds of sound the side file's encoder keeps.
TEST_F(RecordingTest, TheStartAndAPauseAreAnsweredWithTheRecordingOnDisk) {
    screen->onStreamStart = [this](FakeStream& started) {
        started.deliverFrame(clock.nowTime(), 0);
        started.deliverFrame(clock.nowTime() + MediaTime::make(1, 30), 1);
    };
    controller = makeController(std::chrono::seconds(60));
    controller->setEventSink(events.sink());
    const MediaTime first = clock.nowTime();
    startAndActivate(smallConfig(false, true));
    const std::filesystem::path raw = folder() / "raw-video.mp4";
    EXPECT_TRUE(MP4BoxFile::holdsWholeFragment(raw));
    ASSERT_TRUE(manifest().videoStartTimeSeconds);
    EXPECT_DOUBLE_EQ(*manifest().videoStartTimeSeconds, seconds(first));

    clock.advance(std::chrono::nanoseconds(2'000'000'000 / 30));
    const MediaTime audioStart = clock.nowTime();
    for (int tick = 0; tick < 60; ++tick) {
        stream().deliverAudio(clock.nowTime());
        if (tick % 3 == 0)
            stream().deliverFrame(clock.nowTime(), tick);
        clock.advance(10ms);
    }
    controller->pause();
    // 2 frames at the start and 20 since; the last one stays in the encoder, and the one before
    // it in the writer, which holds the newest picture so that the recording's end can still
    // make it last longer.
    EXPECT_GE(videoPackets(raw).size(), 20u);
    const std::filesystem::path left = folder() / "left" / "system.caf";
    std::filesystem::create_directories(left.parent_path());
    std::filesystem::copy_file(folder() / "system.caf", left);
    std::filesystem::copy_file(CAFWriter::journalPath(folder() / "system.caf"),
                               CAFWriter::journalPath(left));
    ASSERT_TRUE(CAFWriter::recoverUnfinished(left));
    const auto layout = CAFFileLayout::read(left);
    ASSERT_TRUE(layout && layout->packetTable);
    EXPECT_GE(static_cast<double>(layout->packetTable->validFrames) / 48'000,
              seconds(clock.nowTime() - audioStart) - 0.05);
    controller->abort();
}

TEST_F(RecordingTest, APauseIsCutFromTheVideoAndEverySideFile) {
    startAndActivate(smallConfig(true, true));
    const MediaTime audioStart = clock.nowTime();
    const auto deliverSecond = [&] { deliverSecondOfEverything(); };
    deliverSecond();
    deliverSecond();
    controller->pause();
    deliverSecond();
    deliverSecond();
    controller->resume();
    deliverSecond();
    deliverSecond();
    controller->finishCapture();

    const SessionManifest saved = manifest();
    EXPECT_EQ(saved.phase, Phase::artifactsReady);
    EXPECT_EQ(saved.systemAudioPath, "system.caf");
    EXPECT_EQ(saved.microphoneAudioPath, "microphone.caf");
    EXPECT_DOUBLE_EQ(*saved.videoStartTimeSeconds, seconds(audioStart));
    EXPECT_DOUBLE_EQ(*saved.systemAudioStartTimeSeconds, seconds(audioStart));
    EXPECT_DOUBLE_EQ(*saved.microphoneAudioStartTimeSeconds, seconds(audioStart));

    const auto packets = videoPackets(folder() / "raw-video.mp4");
    ASSERT_EQ(packets.size(), 120u);
    // No hole where the pause was: the frame after it follows the one before by one interval.
    EXPECT_NEAR(number(packets[60]["pts_time"]) - number(packets[59]["pts_time"]), 0.1 - 2 / 30.0,
                1e-3);
    EXPECT_NEAR(number(packets[119]["pts_time"]), 3.9 + 2 / 30.0, 1e-3);
    for (const char* name : {"system.caf", "microphone.caf"}) {
        const auto audio = testing::decodeAudio(folder() / name);
        EXPECT_NEAR(static_cast<double>(audio.frames()) / audio.sampleRate, 4.0, 0.1) << name;
    }
    EXPECT_TRUE(microphone().pausedFlagSetOnQueue);
}

TEST_F(RecordingTest, SamplesCapturedInThePauseButDeliveredAfterTheResumeAreLeftOut) {
    startAndActivate(smallConfig(true, true));
    const auto deliverSecond = [&] { deliverSecondOfEverything(); };
    deliverSecond();
    controller->pause();
    const MediaTime pausedAt = clock.nowTime();
    clock.advance(1s);
    controller->resume();
    // The capture threads read these while paused and post them late. Once the pause is cut,
    // the first would lie before the last frame written (the file cannot take it) and the
    // second just after it, showing what the pause showed.
    for (const auto late : {MediaTime::make(1, 2), MediaTime::make(99, 100)}) {
        stream().deliverFrame(pausedAt + late, 99);
        stream().deliverAudio(pausedAt + late);
        microphone().deliver(pausedAt + late);
    }
    deliverSecond();

    ASSERT_EQ(controller->finishCapture(), sessionId);
    EXPECT_EQ(manifest().phase, Phase::artifactsReady);
    const auto packets = videoPackets(folder() / "raw-video.mp4");
    EXPECT_EQ(packets.size(), 60u);
    // Audio from the pause would hold the side files' timeline back by what was left of the
    // pause after it: each side file is as long as the recording.
    for (const char* name : {"system.caf", "microphone.caf"}) {
        const auto audio = testing::decodeAudio(folder() / name);
        EXPECT_NEAR(static_cast<double>(audio.frames()) / audio.sampleRate, 2.0, 0.05) << name;
    }
}

TEST_F(RecordingTest, APauseBeforeTheFirstFrameShiftsNothing) {
    startAndActivate(smallConfig(false, true));
    const MediaTime audioStart = clock.nowTime();
    for (int tick = 0; tick < 100; ++tick) {
        stream().deliverAudio(clock.nowTime());
        clock.advance(10ms);
    }
    controller->pause();
    clock.advance(1s);
    controller->resume();
    const MediaTime videoStart = clock.nowTime();
    for (int tick = 0; tick < 200; ++tick) {
        stream().deliverAudio(clock.nowTime());
        if (tick % 10 == 0)
            stream().deliverFrame(clock.nowTime(), tick);
        clock.advance(10ms);
    }
    controller->finishCapture();

    const SessionManifest saved = manifest();
    EXPECT_DOUBLE_EQ(*saved.videoStartTimeSeconds, seconds(videoStart));
    EXPECT_DOUBLE_EQ(*saved.systemAudioStartTimeSeconds, seconds(audioStart));
    // The side file keeps real time: the paused second is silence in it, so that the video's
    // start (2 s after the audio's) finds the sound that was playing with its first frame.
    const auto audio = testing::decodeAudio(folder() / "system.caf");
    EXPECT_NEAR(static_cast<double>(audio.frames()) / audio.sampleRate, 4.0, 0.05);
    EXPECT_GT(levelBetween(audio, 0.2, 0.8), 0.1);
    EXPECT_LT(levelBetween(audio, 1.2, 1.8), 0.01);
    EXPECT_GT(levelBetween(audio, 2.2, 3.8), 0.1);
}

TEST_F(RecordingTest, SystemAudioIsDroppedWhilePausedAndMissingAudioIsLeftOut) {
    startAndActivate(smallConfig(false, true));
    deliverFrames(500ms);
    controller->finishCapture();
    const SessionManifest saved = manifest();
    // Start named "system.caf"; no buffer ever came, so the finished recording does not.
    EXPECT_FALSE(saved.systemAudioPath);
    EXPECT_FALSE(saved.systemAudioStartTimeSeconds);
    EXPECT_FALSE(std::filesystem::exists(folder() / "system.caf"));
}

TEST_F(RecordingTest, AMicrophoneWithoutSystemAudioGoesIntoTheVideoFile) {
    startAndActivate(smallConfig(true, false));
    for (int tick = 0; tick < 100; ++tick) {
        microphone().deliver(clock.nowTime() + MediaTime::make(1, 1000));
        if (tick % 10 == 0)
            stream().deliverFrame(clock.nowTime(), tick);
        clock.advance(10ms);
    }
    controller->finishCapture();
    const SessionManifest saved = manifest();
    EXPECT_EQ(saved.embeddedAudio, true);
    EXPECT_FALSE(saved.microphoneAudioPath);
    const auto probed = testing::probe(folder() / "raw-video.mp4");
    ASSERT_EQ(probed["streams"].size(), 2u);
    EXPECT_EQ(probed["streams"][1]["codec_type"], "audio");
    EXPECT_EQ(probed["streams"][1]["channels"], 1);
}

TEST_F(RecordingTest, FinishingWithoutAFrameIsMissingVideo) {
    startAndActivate(smallConfig(true, true));
    stream().deliverAudio(clock.nowTime());
    microphone().deliver(clock.nowTime());
    stream().deliverFrame(clock.nowTime(), 0, ScreenFrameStatus::blank);
    EXPECT_EQ(controllerErrorOf([&] { controller->finishCapture(); }), Kind::missingVideo);
    EXPECT_EQ(manifest().phase, Phase::capturing);
    EXPECT_FALSE(std::filesystem::exists(folder() / "system.caf"));
    EXPECT_FALSE(std::filesystem::exists(folder() / "microphone.caf"));
    EXPECT_EQ(microphone().stops, 1);
}

TEST_F(RecordingTest, FinishAndAbortWithoutARecording) {
    EXPECT_EQ(controllerErrorOf([&] { controller->finishCapture(); }), Kind::notStarted);
    EXPECT_NO_THROW(controller->abort());
    EXPECT_EQ(controllerErrorOf([&] { controller->pause(); }), Kind::notStarted);
    EXPECT_EQ(controllerErrorOf([&] { controller->resume(); }), Kind::notStarted);
    // A later start works normally.
    startAndActivate(smallConfig());
    deliverFrames(200ms);
    EXPECT_EQ(controller->finishCapture(), sessionId);
    EXPECT_NO_THROW(controller->abort());
    EXPECT_EQ(manifest().phase, Phase::artifactsReady);
}

TEST_F(RecordingTest, AStreamThatEndedByItselfStillFinishes) {
    startAndActivate(smallConfig());
    deliverFrames(300ms);
    stream().stopError = std::make_exception_ptr(std::runtime_error("already stopped"));
    stream().stopByItself();
    EXPECT_EQ(events.waitFor(1), std::vector{RecordingCaptureEvent::sourceEnded()});
    EXPECT_EQ(controller->finishCapture(), sessionId);
    EXPECT_EQ(manifest().phase, Phase::artifactsReady);
}

TEST_F(RecordingTest, AStreamThatFailsToStopLeavesARecordingThatRecoveryLists) {
    RecordingConfig config = smallConfig(false, true);
    config.clickEffectsEnabled = true;
    config.cursorOverlay = overlay("cursor-marker");
    startAndActivate(config);
    for (int tick = 0; tick < 50; ++tick) {
        stream().deliverAudio(clock.nowTime());
        if (tick % 3 == 0)
            stream().deliverFrame(clock.nowTime(), tick);
        clock.advance(10ms);
    }
    stream().stopError = std::make_exception_ptr(std::runtime_error("the display went away"));
    try {
        controller->finishCapture();
        ADD_FAILURE() << "finished";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the display went away");
    }
    EXPECT_FALSE(clickMonitors[0]->running);
    const SessionManifest saved = manifest();
    EXPECT_EQ(saved.phase, Phase::recoverableFailure);
    EXPECT_TRUE(saved.videoStartTimeSeconds);
    EXPECT_EQ(saved.systemAudioPath, "system.caf");
    const auto listed = store->recoverableSessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].sessionId, sessionId);
    EXPECT_EQ(videoPackets(folder() / "raw-video.mp4").size(), 17u);
    // Nothing is left open: the controller is idle.
    EXPECT_EQ(controllerErrorOf([&] { controller->finishCapture(); }), Kind::notStarted);
}

TEST_F(RecordingTest, AWriterThatFailsLeavesAFinalizableRecoverableFailure) {
    startAndActivate(smallConfig(false, true));
    stream().deliverAudio(clock.nowTime());
    const MediaTime first = clock.nowTime();
    deliverFrames(300ms);
    // The file stops taking frames (its disk filled up), and the writer keeps the failure.
    failEncoding = true;
    deliverFrames(100ms);
    EXPECT_THROW(controller->finishCapture(), MP4WriterError);
    const SessionManifest saved = manifest();
    EXPECT_EQ(saved.phase, Phase::recoverableFailure);
    EXPECT_DOUBLE_EQ(*saved.videoStartTimeSeconds, seconds(first));
    // The sound recorded stays with the pictures, for the session to finalise with both.
    EXPECT_EQ(saved.systemAudioPath, "system.caf");
    EXPECT_TRUE(saved.systemAudioStartTimeSeconds);
    EXPECT_TRUE(std::filesystem::exists(folder() / "system.caf"));
    ASSERT_EQ(store->recoverableSessions().size(), 1u);
}

TEST_F(RecordingTest, AFailedManifestUpdateIsRecordedAsARecoverableFailure) {
    // The first reading of the clock at finish fails the update; the second attempt records it.
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto armed = std::make_shared<std::atomic<bool>>(false);
    CaptureControllerCollaborators collaborators;
    collaborators.artifactStore = store;
    collaborators.screenCapture = screen;
    collaborators.makeMicrophoneCapture = [](auto sink, auto queue, auto device) {
        return std::make_shared<FakeMicrophone>(sink, queue, device);
    };
    collaborators.excludedOwnerProcessId = hostPid;
    collaborators.clock = clock.function();
    collaborators.firstFrameWait = std::chrono::milliseconds::zero();
    collaborators.wallClock = [failures, armed] {
        if (*armed && (*failures)++ == 0)
            throw std::runtime_error("no time");
        return std::chrono::system_clock::now();
    };
    controller = CaptureController::create(std::move(collaborators));
    startAndActivate(smallConfig());
    deliverFrames(300ms);
    *armed = true;
    EXPECT_THROW(controller->finishCapture(), std::runtime_error);
    const SessionManifest saved = manifest();
    EXPECT_EQ(saved.phase, Phase::recoverableFailure);
    EXPECT_TRUE(saved.videoStartTimeSeconds);
    // Listed, and kept by a sweep that removes every unrecoverable session.
    EXPECT_EQ(store->recoverableSessions().size(), 1u);
    EXPECT_TRUE(store->sweepUnrecoverable(std::chrono::system_clock::now() + 48h).empty());
}

TEST_F(RecordingTest, AbortDiscardsEverythingButTheManifest) {
    startAndActivate(smallConfig(true, true));
    for (int tick = 0; tick < 30; ++tick) {
        stream().deliverAudio(clock.nowTime());
        microphone().deliver(clock.nowTime());
        stream().deliverFrame(clock.nowTime(), tick);
        clock.advance(33ms);
    }
    controller->pause();
    settle();
    ASSERT_TRUE(std::filesystem::exists(folder() / "system.caf"));
    const SessionManifest before = manifest();
    controller->abort();
    EXPECT_EQ(manifest(), before);
    EXPECT_FALSE(std::filesystem::exists(folder() / "system.caf"));
    EXPECT_FALSE(std::filesystem::exists(folder() / "microphone.caf"));
    EXPECT_EQ(stream().stops, 1);
    EXPECT_EQ(microphone().stops, 1);
    // A second abort, or one after finishing, finds nothing to do.
    EXPECT_NO_THROW(controller->abort());
}

std::uint64_t barrierWhileFramesArrive(ControllerFixture& fixture,
                                       const std::shared_ptr<CaptureController>& controller,
                                       FakeStream& stream, ManualClock& clock, int& delivered) {
    auto barrier =
        std::async(std::launch::async, [&] { return controller->captureMarkupBarrier(); });
    while (barrier.wait_for(5ms) != std::future_status::ready) {
        stream.deliverFrame(clock.nowTime(), delivered++);
        clock.advance(33ms);
    }
    (void)fixture;
    return barrier.get();
}

TEST_F(RecordingTest, ABarrierAnswersTheNextAppendedFrameAlsoWhilePaused) {
    startAndActivate(smallConfig(false, true));
    int delivered = 0;
    for (; delivered < 10; ++delivered) {
        stream().deliverFrame(clock.nowTime(), delivered);
        clock.advance(33ms);
    }
    settle();
    const std::uint64_t running =
        barrierWhileFramesArrive(*this, controller, stream(), clock, delivered);
    EXPECT_GE(running, 11u);

    controller->pause();
    clock.advance(2s);
    const std::uint64_t paused =
        barrierWhileFramesArrive(*this, controller, stream(), clock, delivered);
    // Frames keep arriving while paused, and are dropped again after the one let through.
    for (int more = 0; more < 5; ++more) {
        stream().deliverFrame(clock.nowTime(), delivered++);
        clock.advance(33ms);
    }
    controller->finishCapture();
    const auto packets = videoPackets(folder() / "raw-video.mp4");
    ASSERT_EQ(packets.size(), paused);
    // The terminal frame follows the last frame before the pause, the paused time cut.
    EXPECT_LT(number(packets[paused - 1]["pts_time"]) - number(packets[paused - 2]["pts_time"]),
              0.5);
}

TEST_F(RecordingTest, ABarrierFailsWithoutAFrameOrARecording) {
    EXPECT_THROW(controller->captureMarkupBarrier(), MarkupSceneError);
    startAndActivate(smallConfig());
    // No frame within the wait.
    EXPECT_THROW(controller->captureMarkupBarrier(), MarkupSceneError);
    controller->abort();
    EXPECT_THROW(controller->captureMarkupBarrier(), MarkupSceneError);
}

} // namespace
} // namespace wexi::screen_capture_testing
