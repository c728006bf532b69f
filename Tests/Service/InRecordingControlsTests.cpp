// The commands that act on the running recording without changing its course.

#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "ServiceFakes.hpp"

namespace wexi::service_testing {
namespace {

using Named = RecorderCommandName::Named;
using Code = RecorderStableErrorCode;

// Fills in the name and session id alone, leaving every argument such as enabled, deviceId or
// cameraBubble unset. Sent as it is, the result therefore also serves as a command with its
// arguments missing.
RecorderCommand control(Named name, std::optional<std::string> sessionId) {
    RecorderCommand command;
    command.command = name;
    command.sessionId = std::move(sessionId);
    return command;
}

// A batch with all of its arguments present: the empty operation list counts as given, so a
// refusal of this command has some other cause. The next revision, 4, is the number the tests
// expect back.
RecorderCommand markupApply(std::optional<std::string> sessionId) {
    RecorderCommand command = control(Named::recordingMarkupApply, std::move(sessionId));
    command.batchId = "batch-1";
    command.baseRevision = 0;
    command.nextRevision = 4;
    command.operations = std::vector<MarkupOperation>{};
    return command;
}

TEST(InRecordingControls, SessionCheckComesBeforeTheArguments) {
    ServiceHarness harness;
    const std::string sessionId = harness.startedSession();
    for (const Named name : {Named::recordingOverlaysUpdate, Named::recordingMarkupApply,
                             Named::recordingMarkupCaptureBarrier, Named::microphoneSetEnabled,
                             Named::microphoneSelect}) {
        // These commands lack their arguments as well, so the answer notRecording instead of
        // invalidMessage shows which check runs first. A missing session id is treated like a
        // foreign one.
        EXPECT_EQ(errorCode(harness.send(control(name, std::nullopt))), Code::notRecording);
        EXPECT_EQ(errorCode(harness.send(control(name, "session_OTHER"))), Code::notRecording);
    }
    // With the right session, a missing argument is the service's own refusal.
    for (const Named name :
         {Named::recordingMarkupApply, Named::microphoneSetEnabled, Named::microphoneSelect}) {
        // The overlay update and the capture barrier are left out here because they are valid
        // without arguments.
        EXPECT_EQ(errorCode(harness.send(control(name, sessionId))), Code::invalidMessage);
    }
    // One absent field is enough: the batch still has its id, base revision and operations, yet it
    // is refused like an empty one.
    RecorderCommand partial = markupApply(sessionId);
    partial.nextRevision.reset();
    EXPECT_EQ(errorCode(harness.send(partial)), Code::invalidMessage);
    // The three calls stem from starting the recording, and the one event is its start. A refused
    // command that reached the capture or told the host anything would raise these counts.
    EXPECT_EQ(harness.lastCapture()->log.calls().size(), 3u);
    EXPECT_EQ(harness.events.size(), 1u);
}

TEST(InRecordingControls, ScreenRecordingPassesEachControlToTheCapture) {
    ServiceHarness harness;
    const std::string sessionId = harness.startedSession();
    const auto capture = harness.lastCapture();

    RecorderCommand overlays = control(Named::recordingOverlaysUpdate, sessionId);
    overlays.cameraBubble = CaptureOverlayConfig{42, "bubble"};
    EXPECT_TRUE(harness.send(overlays).ok);
    EXPECT_EQ(capture->lastCameraBubble, (CaptureOverlayConfig{42, "bubble"}));
    // An absent bubble is a valid argument: it clears the bubble set before rather than leaving it
    // in place.
    overlays.cameraBubble.reset();
    EXPECT_EQ(*harness.send(overlays).value, JSONValue(JSONValue::Object{}));
    EXPECT_EQ(capture->lastCameraBubble, std::nullopt);

    const RecorderResult applied = harness.send(markupApply(sessionId));
    ASSERT_TRUE(applied.ok);
    // The answer repeats the batch's nextRevision, so a batch from 0 to 4 is acknowledged with 4.
    EXPECT_EQ(number(applied.value->object()->at("markupRevision")), 4);
    EXPECT_EQ(capture->lastBatch, (MarkupBatch{"batch-1", 0, 4, {}}));

    const RecorderResult barrier =
        harness.send(control(Named::recordingMarkupCaptureBarrier, sessionId));
    ASSERT_TRUE(barrier.ok);
    EXPECT_EQ(number(barrier.value->object()->at("appendedFrameSequence")), 41);

    RecorderCommand enable = control(Named::microphoneSetEnabled, sessionId);
    enable.enabled = false;
    EXPECT_TRUE(harness.send(enable).ok);
    RecorderCommand select = control(Named::microphoneSelect, sessionId);
    select.deviceId = "source_microphone_B";
    EXPECT_TRUE(harness.send(select).ok);
    // The capture gets the microphone under its unique id, not the token the host sent:
    // source_microphone_B arrives as unique:source_microphone_B.
    EXPECT_EQ(capture->log.count("setMicrophoneEnabled(false)"), 1);
    EXPECT_EQ(capture->log.count("selectMicrophone(unique:source_microphone_B)"), 1);

    // A display's token is no microphone.
    select.deviceId = "source_display_A";
    EXPECT_EQ(errorCode(harness.send(select)), Code::deviceNotFound);

    // Markup failures come back as their own codes and never fail the session.
    capture->hook = failAt("applyMarkup", MarkupSceneError(MarkupSceneError::Kind::limitExceeded));
    EXPECT_EQ(errorCode(harness.send(markupApply(sessionId))), Code::markupLimitExceeded);
    EXPECT_EQ(harness.events.size(), 1u);
    EXPECT_EQ(text(harness.snapshot().at("state")), "recording");
}

TEST(InRecordingControls, CameraRecordingHasNoMarkup) {
    ServiceHarness harness;
    // The preview is put into the hub directly, without a preview command. The recording below
    // names the same source and format as this active preview.
    harness.hub->setActive(CameraPreviewRequest{"camera:00aa", "unique", "fmt", "/s", "p"});
    RecorderCommand start;
    start.command = Named::recordingStart;
    start.config = RecordingConfig{CaptureTarget::Camera{"camera:00aa", "fmt"}};
    const RecorderResult started = harness.send(start);
    ASSERT_TRUE(started.ok);
    const std::string sessionId = text(started.value->object()->at("sessionId"));
    // Session id and batch are both valid here, which leaves the camera target as the only ground
    // for refusal.
    EXPECT_EQ(errorCode(harness.send(markupApply(sessionId))), Code::markupUnavailable);
    EXPECT_EQ(errorCode(harness.send(control(Named::recordingMarkupCaptureBarrier, sessionId))),
              Code::markupUnavailable);
    // Only the start was reported: refused markup commands send no event.
    EXPECT_EQ(harness.events.size(), 1u);
}

} // namespace
} // namespace wexi::service_testing
