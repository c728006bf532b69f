// The preview commands and the events of the camera hub, the microphone preview and the capture.

#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewError.hpp"
#include "ServiceFakes.hpp"

#include <cmath>
#include <limits>
#include <regex>

namespace wexi::service_testing {
namespace {

using Named = RecorderCommandName::Named;
using Code = RecorderStableErrorCode;

// The device id is optional so that a test can also send the command without one and see it
// refused.
RecorderCommand microphonePreview(std::optional<std::string> deviceId) {
    RecorderCommand command;
    command.command = Named::microphonePreviewStart;
    command.deviceId = std::move(deviceId);
    return command;
}

// The format matches the one cameraRecording asks for, and the endpoint is compared later with the
// request that reaches the hub.
RecorderCommand cameraPreview(std::string sourceId) {
    RecorderCommand command;
    command.command = Named::cameraPreviewStart;
    command.cameraSourceId = std::move(sourceId);
    command.formatId = "fmt-720p";
    command.previewEndpoint = "/run/host/preview.sock";
    return command;
}

// Starts a camera recording of the preview the hub runs; answers the session id.
std::string cameraRecording(ServiceHarness& harness) {
    // The preview has to run before the recording starts, since a camera recording takes its
    // pictures from it. The checks are EXPECT and not ASSERT because ASSERT returns without a
    // value, which a function returning a string cannot do.
    EXPECT_TRUE(harness.send(cameraPreview("camera:00aa")).ok);
    RecorderCommand start;
    start.command = Named::recordingStart;
    start.config = RecordingConfig{CaptureTarget::Camera{"camera:00aa", "fmt-720p"}};
    const RecorderResult started = harness.send(start);
    EXPECT_TRUE(started.ok);
    // A failed start gives an empty id instead of reading a value that is not there; the EXPECT
    // above has already marked the test as failed.
    return started.ok ? text(started.value->object()->at("sessionId")) : std::string();
}

TEST(MicrophonePreview, EachStartMakesANewPreviewIdentifier) {
    ServiceHarness harness;
    const RecorderResult first = harness.send(microphonePreview("source_microphone_A"));
    // The second start comes without a stop in between. It must still succeed, reach the preview
    // and get an identifier of its own.
    const RecorderResult second = harness.send(microphonePreview("source_microphone_A"));
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(second.ok);
    const std::string one = text(first.value->object()->at("previewId"));
    const std::string two = text(second.value->object()->at("previewId"));
    const std::regex form("preview_[0-9A-F]{32}");
    EXPECT_TRUE(std::regex_match(one, form)) << one;
    EXPECT_TRUE(std::regex_match(two, form)) << two;
    EXPECT_NE(one, two);
    // The identifier answered to the host is the one handed to the preview, so the host can match
    // later level events to its latest start.
    EXPECT_EQ(harness.preview->lastPreviewID, two);
    EXPECT_EQ(harness.preview->log.count("start(unique:source_microphone_A)"), 2);

    EXPECT_EQ(errorCode(harness.send(microphonePreview(std::nullopt))), Code::invalidMessage);
    // A missing device id is a malformed message, whereas a display's token is well formed but
    // resolves to no microphone, hence the different codes.
    EXPECT_EQ(errorCode(harness.send(microphonePreview("source_display_A"))), Code::deviceNotFound);
    // Set only now, because the hook makes every later start throw. The preview's own error has to
    // come back as a stable code together with its readable text.
    harness.preview->hook =
        failAt("start", MicrophonePreviewError(MicrophonePreviewError::Kind::permissionDenied));
    const RecorderResult denied = harness.send(microphonePreview("source_microphone_A"));
    EXPECT_EQ(errorCode(denied), Code::permissionDeniedMicrophone);
    EXPECT_EQ(diagnostic(denied), "Microphone permission is not authorized.");

    EXPECT_TRUE(harness.send(Named::microphonePreviewStop).ok);
    EXPECT_EQ(harness.preview->log.count("stopPreview"), 1);
}

TEST(MicrophonePreview, ARecordingRefusesThePreviewStarts) {
    ServiceHarness harness;
    harness.startedSession();
    EXPECT_EQ(errorCode(harness.send(microphonePreview("source_microphone_A"))),
              Code::invalidMessage);
    // The two previews are refused with different codes during a recording, and neither refusal
    // may fail the recording itself.
    EXPECT_EQ(errorCode(harness.send(cameraPreview("camera:00aa"))), Code::alreadyRecording);
    EXPECT_TRUE(harness.events.named(RecorderEventName::recordingFailed).empty());

    ServiceHarness withoutHub(false);
    withoutHub.startedSession();
    // A recording runs here too, so the code shows that the missing hub is noticed before the
    // running recording: otherwise the answer would be alreadyRecording.
    EXPECT_EQ(errorCode(withoutHub.send(cameraPreview("camera:00aa"))), Code::unsupportedCommand);
}

TEST(MicrophonePreview, LevelsAreClampedAndShareTheApplicationCounter) {
    ServiceHarness harness;
    harness.send(Named::sessionSnapshot);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double level : {0.25, 1.7, -0.2, nan}) {
        harness.preview->send(MicrophonePreviewEvent::levelReport("preview_P", level));
    }
    const auto levels = harness.events.named(RecorderEventName::microphoneLevel);
    ASSERT_EQ(levels.size(), 4u);
    // 0.25 passes unchanged, 1.7 is cut to 1, and both -0.2 and the value that is not a number
    // become 0.
    const std::vector<double> expected = {0.25, 1, 0, 0};
    for (std::size_t index = 0; index < levels.size(); ++index) {
        EXPECT_EQ(levels[index].level, expected[index]);
        EXPECT_EQ(levels[index].previewId, "preview_P");
        // With no recording, the four events are numbered 1 to 4 and carry no session id.
        EXPECT_EQ(levels[index].sequence, static_cast<std::int64_t>(index + 1));
        EXPECT_EQ(levels[index].sessionId, std::nullopt);
    }
}

TEST(CameraPreview, StartAnswersTheRequestedPreview) {
    ServiceHarness harness;
    const RecorderResult started = harness.send(cameraPreview("camera:00aa"));
    ASSERT_TRUE(started.ok);
    const auto& value = *started.value->object();
    EXPECT_EQ(number(value.at("outputWidth")), 1280);
    EXPECT_EQ(number(value.at("outputHeight")), 720);
    const auto active = harness.hub->activePreview();
    ASSERT_TRUE(active);
    // The hub receives the resolved unique id beside the source id, and the same preview
    // identifier that the host was given in the answer.
    EXPECT_EQ(*active,
              (CameraPreviewRequest{"camera:00aa", "unique:camera:00aa", "fmt-720p",
                                    "/run/host/preview.sock", text(value.at("previewId"))}));

    EXPECT_EQ(errorCode(harness.send(cameraPreview("source_display_A"))), Code::deviceNotFound);
    harness.hub->hook = failAt("startPreview", CameraHubError(CameraHubError::Kind::busy));
    EXPECT_EQ(errorCode(harness.send(cameraPreview("camera:00aa"))), Code::cameraDeviceBusy);
}

TEST(CameraPreview, StopDuringACameraRecordingWaitsForItsEnd) {
    // Both ways of ending a recording must carry out the postponed stop, so each gets a harness of
    // its own.
    for (const Named ending : {Named::recordingStop, Named::recordingAbort}) {
        ServiceHarness harness;
        const std::string sessionId = cameraRecording(harness);
        EXPECT_TRUE(harness.send(Named::cameraPreviewStop).ok);
        // The command is answered with success although the hub has not been touched: stopping it
        // now would cut off the recording's source.
        EXPECT_EQ(harness.hub->log.count("stopPreview"), 0);
        // Until the postponed stop is carried out the preview counts as running, so its status
        // still reaches the host.
        harness.hub->send(CameraHubEvent::status("preview_C", "live", {}));
        EXPECT_EQ(harness.events.named(RecorderEventName::cameraPreviewStatus).size(), 1u);
        EXPECT_TRUE(harness.send(ending, sessionId).ok);
        // Exactly one stop: the postponed one is made up for when the recording ends and is not
        // repeated.
        EXPECT_EQ(harness.hub->log.count("stopPreview"), 1);
    }

    // During a screen recording the preview stops at once.
    ServiceHarness harness;
    harness.startedSession();
    EXPECT_TRUE(harness.send(Named::cameraPreviewStop).ok);
    EXPECT_EQ(harness.hub->log.count("stopPreview"), 1);
}

TEST(CameraHubEvents, StatusDevicesAndALostCameraDuringItsRecording) {
    ServiceHarness harness;
    harness.send(Named::sessionSnapshot);
    harness.hub->send(CameraHubEvent::status("preview_C", "failed", {"portrait"},
                                             RecorderStableErrorCode::cameraDeviceBusy));
    const auto status = harness.events.named(RecorderEventName::cameraPreviewStatus).at(0);
    EXPECT_EQ(status.previewId, "preview_C");
    EXPECT_EQ(status.state, "failed");
    EXPECT_EQ(status.effects, std::vector<std::string>{"portrait"});
    EXPECT_EQ(status.error, RecorderStableError(Code::cameraDeviceBusy));
    harness.hub->send(CameraHubEvent::status("preview_C", "live", {}));
    const auto live = harness.events.named(RecorderEventName::cameraPreviewStatus).at(1);
    // Without effects the event carries an empty list, not an absent one, while the error is truly
    // absent.
    EXPECT_EQ(live.effects, std::vector<std::string>{});
    EXPECT_EQ(live.error, std::nullopt);

    // A lost camera outside a camera recording is only the hub's business.
    harness.hub->send(CameraHubEvent::deviceLost("preview_C"));
    EXPECT_TRUE(harness.events.named(RecorderEventName::sourceEnded).empty());

    // The recording is told first, so that what the camera gave is on disk before the host
    // hears of the end.
    const std::string sessionId = cameraRecording(harness);
    // Optional so that two outcomes stay apart: no value means the capture was never told, and 0
    // means it was told before any sourceEnded event went out.
    std::optional<std::size_t> endsHeardWhenTold;
    harness.lastCapture()->whenSourceEnded = [&] {
        endsHeardWhenTold = harness.events.named(RecorderEventName::sourceEnded).size();
    };
    harness.hub->send(CameraHubEvent::deviceLost("preview_C"));
    harness.hub->send(CameraHubEvent::devicesChanged());
    EXPECT_EQ(harness.lastCapture()->log.count("sourceEnded"), 1);
    EXPECT_EQ(endsHeardWhenTold, 0u);
    const auto ended = harness.events.named(RecorderEventName::sourceEnded);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].sessionId, sessionId);
    EXPECT_EQ(ended[0].sourceId, "camera:00aa");
    // The recording's start was number 1. During a recording the device change below is numbered
    // in the same row, so it follows as 3.
    EXPECT_EQ(ended[0].sequence, 2);
    const auto devices = harness.events.named(RecorderEventName::devicesChanged);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceType, RecorderSourceType::camera);
    EXPECT_EQ(devices[0].sequence, 3);
}

TEST(CaptureEvents, MarkupDegradedIsSentOncePerSessionWhileRecording) {
    ServiceHarness harness;
    const std::string first = harness.startedSession();
    const auto capture = harness.lastCapture();
    capture->send(RecordingCaptureEvent::markupDegraded());
    capture->send(RecordingCaptureEvent::markupDegraded());
    const auto degraded = harness.events.named(RecorderEventName::markupDegraded);
    // The second report of the same session is swallowed, so a capture that keeps reporting cannot
    // flood the host.
    ASSERT_EQ(degraded.size(), 1u);
    EXPECT_EQ(degraded[0].error, RecorderStableError(Code::markupUnavailable));
    EXPECT_EQ(degraded[0].sessionId, first);

    // While finalising the report is dropped without using up the next session's one event.
    ServiceHarness other;
    const std::string sessionId = other.startedSession();
    const auto stopping = other.lastCapture();
    // Sends the report from inside finishCapture, while the stop command is being carried out, so
    // it arrives when the session is no longer recording.
    stopping->hook = [&](std::string_view operation) {
        if (operation == "finishCapture") {
            stopping->send(RecordingCaptureEvent::markupDegraded());
        }
    };
    EXPECT_TRUE(other.send(Named::recordingStop, sessionId).ok);
    EXPECT_TRUE(other.events.named(RecorderEventName::markupDegraded).empty());
    // A second session in the same service: if the dropped report had used up the one event, the
    // count below would stay at 0.
    other.startedSession();
    other.lastCapture()->send(RecordingCaptureEvent::markupDegraded());
    EXPECT_EQ(other.events.named(RecorderEventName::markupDegraded).size(), 1u);
}

TEST(CaptureEvents, EventsOfAnotherOrAnAbortedSessionNeverReachTheHost) {
    ServiceHarness harness;
    const std::string first = harness.startedSession();
    // Taken before the next start, after which lastCapture would answer the newer session's
    // capture. The test needs the old one to send late events.
    const auto aborted = harness.lastCapture();
    ASSERT_TRUE(harness.send(Named::recordingAbort, first).ok);
    for (const auto& event :
         {RecordingCaptureEvent::sourceEnded(), RecordingCaptureEvent::cursorClicked(),
          RecordingCaptureEvent::markupDegraded(),
          RecordingCaptureEvent::devicesChanged(RecorderSourceType::microphone)}) {
        aborted->send(event);
    }
    // Only the start was sent; neither the abort nor the four late events added anything.
    EXPECT_EQ(harness.events.size(), 1u);

    harness.startedSession();
    for (const auto& event :
         {RecordingCaptureEvent::sourceEnded(), RecordingCaptureEvent::cursorClicked()}) {
        aborted->send(event);
    }
    // Two starts and nothing else: the old capture's events are not mistaken for those of the
    // session now recording.
    EXPECT_EQ(harness.events.size(), 2u);
    harness.lastCapture()->send(RecordingCaptureEvent::cursorClicked());
    EXPECT_EQ(harness.events.events().back().event, RecorderEventName::cursorClicked);
    // The new session's start was 1, so its first click is 2; the discarded events have used up no
    // numbers.
    EXPECT_EQ(harness.events.events().back().sequence, 2);
}

} // namespace
} // namespace wexi::service_testing
