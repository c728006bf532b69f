// Starting, pausing, stopping and aborting a recording, the snapshot and the service's shutdown.

#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "ServiceFakes.hpp"

#include <regex>
#include <stdexcept>

namespace wexi::service_testing {
namespace {

using Named = RecorderCommandName::Named;
using Code = RecorderStableErrorCode;

// Follows one successful start through the answer, the event, the calls on the capture, the folder
// on disk and the snapshot, and checks that all of them agree on the session id.
TEST(RecordingStart, AnnouncesTheSessionBeforeAnsweringAndResolvesTheConfiguration) {
    ServiceHarness harness;
    const RecorderResult result = harness.startRecording();
    ASSERT_TRUE(result.ok);
    const auto& value = *result.value->object();
    EXPECT_EQ(value.size(), 3u);
    const std::string sessionId = text(value.at("sessionId"));
    // The id is "session_" and 32 upper-case hexadecimal digits; lower-case digits would not
    // match.
    EXPECT_TRUE(std::regex_match(sessionId, std::regex("session_[0-9A-F]{32}"))) << sessionId;
    EXPECT_EQ(text(value.at("startedAt")), "2026-03-01T09:15:02.123Z");
    EXPECT_EQ(*value.at("markupOverlayIncluded").boolean(), false);

    // "recording.started" was handed to the sink before handle() returned the result.
    const auto started = harness.events.named(RecorderEventName::recordingStarted);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].sessionId, sessionId);
    EXPECT_EQ(started[0].sequence, 1);

    const auto capture = harness.lastCapture();
    // The order matters: the sink is set before the start, so that nothing the capture reports
    // while starting is lost, and activate comes only after the start has succeeded.
    EXPECT_EQ(capture->log.calls(),
              (std::vector<std::string>{"setEventSink", "start", "activate"}));
    EXPECT_EQ(capture->startedSessionId, sessionId);
    // The capture receives native ids and not the ids the host sent, so the configuration is
    // resolved before the start.
    EXPECT_EQ(*capture->startedConfig.target.display(), CaptureTarget::Display{"native-display-1"});
    EXPECT_EQ(capture->startedConfig.microphoneDeviceId, "mic-unique");
    EXPECT_EQ(harness.preview->log.count("stopPreview"), 1);
    EXPECT_TRUE(fs::is_directory(harness.store->sessionDirectory(sessionId)));

    const auto snapshot = harness.snapshot();
    EXPECT_EQ(text(snapshot.at("state")), "recording");
    // lastSequence is the number of the last session event, here recording.started.
    EXPECT_EQ(number(snapshot.at("lastSequence")), 1);
    EXPECT_EQ(number(snapshot.at("elapsedMilliseconds")), 0);
    EXPECT_EQ(text(snapshot.at("sessionId")), sessionId);
    EXPECT_EQ(text(snapshot.at("startedAt")), "2026-03-01T09:15:02.123Z");
    // The key is left out while there is no finished file, rather than sent empty.
    EXPECT_EQ(snapshot.count("outputPath"), 0u);

    // The second start is refused while the first session is recording.
    EXPECT_EQ(errorCode(harness.startRecording()), Code::alreadyRecording);
}

// Each refusal here comes before a session folder exists, but after the microphone preview has
// been stopped. The preview is stopped even when the command has no configuration at all, so a
// refused start still costs the host its preview.
TEST(RecordingStart, RefusalsStopThePreviewAndLeaveNoSession) {
    struct Case {
        std::string label;
        std::optional<RecordingConfig> config;
        Code expected;
        bool previewStopped;
    };
    // Names both a camera and a format, since a camera recording is matched against the hub's
    // active preview on the two together. In the table there is no active preview, so the source
    // is not found.
    RecordingConfig camera{CaptureTarget::Camera{"camera:00aa", "fmt-1"}};
    const std::vector<Case> cases = {
        {"no config", std::nullopt, Code::invalidMessage, true},
        {"unknown display", ServiceHarness::displayConfig("source_display_B"), Code::sourceNotFound,
         true},
        {"camera without preview", camera, Code::sourceNotFound, true},
    };
    for (const Case& item : cases) {
        ServiceHarness harness;
        RecorderCommand command;
        command.command = Named::recordingStart;
        command.config = item.config;
        const RecorderResult result = harness.send(command);
        EXPECT_EQ(errorCode(result), item.expected) << item.label;
        EXPECT_EQ(harness.preview->log.count("stopPreview"), item.previewStopped ? 1 : 0);
        // The root itself exists but holds nothing: the refusals leave no folder for recovery to
        // find.
        EXPECT_TRUE(fs::is_empty(harness.store->rootDirectory())) << item.label;
        EXPECT_EQ(harness.events.size(), 0u);
    }

    // A camera preview of the same camera in another format is not the one to record.
    ServiceHarness harness;
    // Only the format differs, fmt-2 against the requested fmt-1, and that is enough to refuse.
    // Once the active preview has fmt-1, the very same command succeeds.
    harness.hub->setActive(CameraPreviewRequest{"camera:00aa", "unique", "fmt-2", "/s", "p"});
    RecorderCommand command;
    command.command = Named::recordingStart;
    command.config = camera;
    EXPECT_EQ(errorCode(harness.send(command)), Code::sourceNotFound);
    harness.hub->setActive(CameraPreviewRequest{"camera:00aa", "unique", "fmt-1", "/s", "p"});
    EXPECT_TRUE(harness.send(command).ok);

    // Without a store there is nowhere to put a session, so the start ends in an internal error
    // with no text for the host.
    ServiceHarness withoutStore(true, /*withStore=*/false);
    const RecorderResult refused = withoutStore.startRecording();
    EXPECT_EQ(errorCode(refused), Code::internalError);
    EXPECT_EQ(diagnostic(refused), std::nullopt);
}

// In contrast to a refusal, a capture that fails to start does so after the session folder was
// made, and that folder stays. No event is sent and the state remains idle, because the session
// never became live.
TEST(RecordingStart, CaptureFailureLeavesTheFolderAndNoCapture) {
    ServiceHarness harness;
    // Set ahead of the command, because the capture is made during the start and cannot be reached
    // before it.
    harness.nextCaptureHook =
        failAt("start", CaptureControllerError::insufficientDiskSpace(450'000'000));
    const RecorderResult result = harness.startRecording();
    EXPECT_EQ(errorCode(result), Code::insufficientDiskSpace);
    EXPECT_EQ(diagnostic(result), "450 MB");
    EXPECT_EQ(harness.events.size(), 0u);
    EXPECT_EQ(text(harness.snapshot().at("state")), "idle");
    EXPECT_EQ(harness.send(Named::recordingPause).error->code, Code::notRecording);
    // Counts the entries under the root: exactly one, the folder of the failed start.
    EXPECT_EQ(std::distance(fs::directory_iterator(harness.store->rootDirectory()),
                            fs::directory_iterator()),
              1);
}

// A session command must name the live session. A missing id and a wrong one give the same answer
// as having no recording at all.
TEST(RecordingSession, SessionCheckRefusesOtherOrMissingIds) {
    ServiceHarness harness;
    EXPECT_EQ(errorCode(harness.send(Named::recordingPause)), Code::notRecording);
    const std::string sessionId = harness.startedSession();
    for (const Named name : {Named::recordingPause, Named::recordingResume, Named::recordingStop,
                             Named::recordingAbort}) {
        EXPECT_EQ(errorCode(harness.send(name)), Code::notRecording);
        EXPECT_EQ(errorCode(harness.send(name, "session_OTHER")), Code::notRecording);
    }
    // The three calls are those of the start: setEventSink, start and activate. None of the eight
    // refused commands, four names with two bad ids each, reached the capture.
    EXPECT_EQ(harness.lastCapture()->log.calls().size(), 3u);
    EXPECT_TRUE(harness.events.named(RecorderEventName::recordingFailed).empty());
}

// A repeated pause is not swallowed as already done: it succeeds again and sends its own
// recording.paused. The two pauses take numbers 2 and 3, and the resume then takes 4.
TEST(RecordingSession, PauseAndResumeReachTheCaptureEveryTime) {
    ServiceHarness harness;
    const std::string sessionId = harness.startedSession();
    EXPECT_TRUE(harness.send(Named::recordingPause, sessionId).ok);
    EXPECT_TRUE(harness.send(Named::recordingPause, sessionId).ok);
    EXPECT_EQ(text(harness.snapshot().at("state")), "paused");
    EXPECT_TRUE(harness.send(Named::recordingResume, sessionId).ok);
    EXPECT_EQ(text(harness.snapshot().at("state")), "recording");

    std::vector<std::pair<RecorderEventName, std::int64_t>> seen;
    for (const auto& event : harness.events.events()) {
        seen.emplace_back(event.event, event.sequence);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<RecorderEventName, std::int64_t>>{
                        {RecorderEventName::recordingStarted, 1},
                        {RecorderEventName::recordingPaused, 2},
                        {RecorderEventName::recordingPaused, 3},
                        {RecorderEventName::recordingResumed, 4}}));

    // A refused pause changes nothing and sends nothing.
    harness.lastCapture()->hook = failAt("pause", CaptureControllerError::insufficientDiskSpace(1));
    EXPECT_EQ(errorCode(harness.send(Named::recordingPause, sessionId)),
              Code::insufficientDiskSpace);
    // Still the four events from above. Lack of disk space on a pause is reported in the result
    // only and does not fail the session.
    EXPECT_EQ(harness.events.size(), 4u);
    EXPECT_EQ(text(harness.snapshot().at("state")), "recording");
}

// A stop answers once the capture is finished, without waiting for the finalizer. That is why the
// snapshot still reads "finalizing" after a successful result.
TEST(RecordingSession, StopReleasesTheCaptureAndReportsProgressFirst) {
    ServiceHarness harness;
    const std::string sessionId = harness.startedSession();
    const RecorderResult stopped = harness.send(Named::recordingStop, sessionId);
    ASSERT_TRUE(stopped.ok);
    EXPECT_EQ(*stopped.value, JSONValue(JSONValue::Object{}));
    const auto progress = harness.events.named(RecorderEventName::finalizationProgress);
    ASSERT_EQ(progress.size(), 1u);
    // The progress event belongs to the session and follows recording.started, hence 2.
    EXPECT_EQ(progress[0].sequence, 2);
    EXPECT_EQ(progress[0].progress, 0.0);
    EXPECT_EQ(progress[0].stage, "finalizing");
    EXPECT_EQ(progress[0].sessionId, sessionId);
    EXPECT_EQ(harness.lastCapture()->log.count("finishCapture"), 1);
    EXPECT_EQ(text(harness.snapshot().at("state")), "finalizing");

    // Every session command is refused after the stop, also with the right id; a new start is
    // accepted while the previous session is still being finalised.
    EXPECT_EQ(errorCode(harness.send(Named::recordingPause, sessionId)), Code::notRecording);
    // The stopped session stays in the snapshot although it takes no more commands, so the host
    // can still follow it.
    EXPECT_EQ(text(harness.snapshot().at("sessionId")), sessionId);
    const std::string next = harness.startedSession();
    EXPECT_NE(next, sessionId);
}

// A capture that throws while finishing turns the stop into a failed session. The host gets
// finalizationFailed without the text "writer broke", whereas the same kind of exception from a
// pause is passed on as internalError with its text.
TEST(RecordingSession, StopWhoseCaptureCannotFinishFailsTheSession) {
    ServiceHarness harness;
    const std::string sessionId = harness.startedSession();
    harness.lastCapture()->hook = failAt("finishCapture", std::runtime_error("writer broke"));
    const RecorderResult result = harness.send(Named::recordingStop, sessionId);
    EXPECT_EQ(errorCode(result), Code::finalizationFailed);
    EXPECT_EQ(diagnostic(result), std::nullopt);
    const auto events = harness.events.events();
    // The order is recording.started, then the progress event, then the failure, numbered 1 to 3.
    // Progress goes out before the capture is finished, so the host sees it even when finishing
    // fails.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].event, RecorderEventName::finalizationProgress);
    EXPECT_EQ(events[2].event, RecorderEventName::recordingFailed);
    EXPECT_EQ(events[2].sequence, 3);
    EXPECT_EQ(events[2].error, RecorderStableError(Code::finalizationFailed));
    EXPECT_EQ(text(harness.snapshot().at("state")), "failed");
    // A failed finish is not followed by an abort, and the finalizer is never given the session.
    EXPECT_EQ(harness.lastCapture()->log.count("abort"), 0);
    EXPECT_EQ(harness.finalizer->callCount(), 0u);
}

// A disk that fills ends the recording as a failure the host hears of with the reason, whether
// the capture tells the service of it or the host's stop finds it first; the capture is closed
// with what it wrote, the session left recoverable and never finalised without the host.
TEST(RecordingSession, ADiskThatFillsEndsTheRecordingAsARecoverableFailure) {
    // The full error expected on both paths, with the capture error's own text as diagnostic.
    const RecorderStableError diskFull(Code::insufficientDiskSpace,
                                       std::string(CaptureControllerError::diskFull().what()));
    enum class FoundBy { capture, hostsStop };
    for (const FoundBy foundBy : {FoundBy::capture, FoundBy::hostsStop}) {
        const std::string label = foundBy == FoundBy::capture ? "told by the capture" : "stop";
        ServiceHarness harness;
        const std::string sessionId = harness.startedSession();
        // Kept in a variable because the new start at the end of the loop gives the harness
        // another last capture.
        const auto capture = harness.lastCapture();
        if (foundBy == FoundBy::capture) {
            capture->send(RecordingCaptureEvent::diskFull());
            // The failure may be written after send() has returned, so the test waits for the
            // event before it looks at the rest.
            ASSERT_TRUE(harness.events.waitFor(RecorderEventName::recordingFailed)) << label;
            // The session has already ended by itself, so the host's stop finds no recording and
            // must not finish the capture a second time.
            EXPECT_EQ(errorCode(harness.send(Named::recordingStop, sessionId)), Code::notRecording)
                << label;
            // Closed by the service: finished, but short of the host's stop.
            EXPECT_EQ(harness.store->load(sessionId).phase,
                      SessionManifest::Phase::recoverableFailure)
                << label;
        } else {
            capture->hook = failAt("finishCapture", CaptureControllerError::diskFull());
            const RecorderResult stopped = harness.send(Named::recordingStop, sessionId);
            // A full disk keeps its own code and text through the stop, unlike other errors from
            // finishCapture, which become finalizationFailed.
            EXPECT_EQ(stopped.error, diskFull) << label;
        }
        // A report that comes after the recording ended changes nothing.
        capture->send(RecordingCaptureEvent::diskFull());

        const auto failed = harness.events.named(RecorderEventName::recordingFailed);
        ASSERT_EQ(failed.size(), 1u) << label;
        EXPECT_EQ(failed[0].sessionId, sessionId) << label;
        EXPECT_EQ(failed[0].error, diskFull) << label;
        // Once on either path: closed by the service after the report, or tried by the host's
        // stop. The late report above does not add a second call.
        EXPECT_EQ(capture->log.count("finishCapture"), 1) << label;
        EXPECT_EQ(capture->log.count("abort"), 0) << label;
        EXPECT_EQ(text(harness.snapshot().at("state")), "failed") << label;
        // The session is no longer live but its folder remains, which is what recovery needs.
        EXPECT_FALSE(harness.store->isLive(sessionId)) << label;
        EXPECT_TRUE(fs::exists(harness.store->sessionDirectory(sessionId))) << label;
        EXPECT_EQ(harness.finalizer->callCount(), 0u) << label;
        // The host may record again at once.
        EXPECT_NE(harness.startedSession(), sessionId) << label;
    }
}

// An abort removes the session's folder and tells the host through the result alone; the one event
// counted is the earlier recording.started.
TEST(RecordingSession, AbortDeletesTheFolderQuietly) {
    ServiceHarness harness;
    const std::string sessionId = harness.startedSession();
    const auto folder = harness.store->sessionDirectory(sessionId);
    ASSERT_TRUE(fs::exists(folder));
    const RecorderResult aborted = harness.send(Named::recordingAbort, sessionId);
    ASSERT_TRUE(aborted.ok);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(harness.events.size(), 1u);
    EXPECT_EQ(harness.lastCapture()->log.count("abort"), 1);
    const auto snapshot = harness.snapshot();
    // Only state, lastSequence and elapsedMilliseconds are left. The session id and start time are
    // gone, and the sequence is back at 0 as if nothing had been recorded.
    EXPECT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(text(snapshot.at("state")), "idle");
    EXPECT_EQ(number(snapshot.at("lastSequence")), 0);
    EXPECT_EQ(number(snapshot.at("elapsedMilliseconds")), 0);
}

// Mended: a failure only fails the session whose capture is live. A start that fails while the
// service still holds a finished session's id leaves that session alone.
TEST(RecordingSession, FailureNeverMarksASessionWithoutLiveCapture) {
    ServiceHarness harness;
    const std::string first = harness.startedSession();
    ASSERT_TRUE(harness.send(Named::recordingStop, first).ok);
    // The fake finalizer holds its call open until the test completes it, so the first session
    // reaches "completed" at a known point.
    harness.finalizer->call(0)->complete({"/x/recording-final.mp4", 1500, 2048});
    ASSERT_TRUE(harness.events.waitFor(RecorderEventName::recordingCompleted));
    const std::size_t before = harness.events.size();

    // Two failures follow that would be dangerous to a held session: a start whose capture throws,
    // and a source listing that throws. Both answer internalError, and neither may touch the first
    // session.
    harness.nextCaptureHook = failAt("start", std::runtime_error("stream refused"));
    const RecorderResult failedStart = harness.startRecording();
    EXPECT_EQ(errorCode(failedStart), Code::internalError);
    EXPECT_EQ(diagnostic(failedStart), "stream refused");
    harness.catalog->hook = failAt("list", std::runtime_error("gone"));
    RecorderCommand list;
    list.command = Named::sourcesList;
    list.sourceType = RecorderSourceType::display;
    EXPECT_EQ(errorCode(harness.send(list)), Code::internalError);

    // No recording.failed was added, and the snapshot still shows the first session as completed.
    EXPECT_EQ(harness.events.size(), before);
    const auto snapshot = harness.snapshot();
    EXPECT_EQ(text(snapshot.at("state")), "completed");
    EXPECT_EQ(text(snapshot.at("sessionId")), first);
}

class ShutdownTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so each one begins with a service
    // that has not been shut down.
    ServiceHarness harness;
};

// Mended: the shutdown runs once however it is reached; a recording in progress is finished
// unfinalised so that recovery lists it.
TEST_F(ShutdownTest, FinishesTheRecordingOnceWithoutFinalising) {
    const std::string sessionId = harness.startedSession();
    // The shutdown is asked for three times, by command, by direct call and by command again; the
    // counts of 1 below show that only the first does the work.
    const RecorderResult result = harness.send(Named::applicationShutdown);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(*result.value, JSONValue(JSONValue::Object{}));
    harness.service->shutdown();
    harness.send(Named::applicationShutdown);
    EXPECT_EQ(harness.lastCapture()->log.count("finishCapture"), 1);
    EXPECT_EQ(harness.preview->log.count("shutdown"), 1);
    EXPECT_EQ(harness.finalizer->callCount(), 0u);
    // Only recording.started was sent. Unlike a stop, the shutdown announces no finalization
    // progress, although the snapshot reads "finalizing" afterwards.
    EXPECT_EQ(harness.events.size(), 1u);
    EXPECT_EQ(text(harness.snapshot().at("state")), "finalizing");
    EXPECT_EQ(harness.hub->log.count("stopPreview"), 0);
}

// When the capture cannot finish, the failure is written to the session's manifest and shows in
// the snapshot, but no recording.failed is sent: the event count stays at 1. The manifest is what
// a later recovery can go by.
TEST_F(ShutdownTest, CaptureThatCannotFinishLeavesARecoverableFailure) {
    const std::string sessionId = harness.startedSession();
    harness.lastCapture()->hook = failAt("finishCapture", std::runtime_error("writer broke"));
    harness.service->shutdown();
    EXPECT_EQ(harness.store->load(sessionId).phase, SessionManifest::Phase::recoverableFailure);
    EXPECT_EQ(text(harness.snapshot().at("state")), "failed");
    EXPECT_EQ(harness.events.size(), 1u);
}

// With no session to finish, the shutdown still closes the microphone preview and leaves the state
// idle.
TEST_F(ShutdownTest, WithoutRecordingOnlyStopsThePreview) {
    harness.service->shutdown();
    EXPECT_EQ(harness.preview->log.count("shutdown"), 1);
    EXPECT_EQ(text(harness.snapshot().at("state")), "idle");
}

} // namespace
} // namespace wexi::service_testing
