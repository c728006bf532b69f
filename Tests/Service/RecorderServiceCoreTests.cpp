// The service's front door, dispatch, error mapping and event numbering.

#include "RecorderMacCore/Camera/CameraHubError.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewError.hpp"
#include "ServiceFakes.hpp"

#include <regex>
#include <stdexcept>
#include <thread>

namespace wexi::service_testing {
namespace {

using Named = RecorderCommandName::Named;
using Code = RecorderStableErrorCode;

// Puts bad kinds and bad versions through handle() directly, then checks that none of the refusals
// touched the collaborators. The order of the checks shows in the row with both values wrong: kind
// "event" with version 3 gives invalidMessage, not unsupportedProtocolVersion.
TEST(RecorderServiceFrontDoor, KindIsCheckedBeforeVersionAndNothingIsInstalled) {
    struct Case {
        std::string kind;
        std::int64_t version;
        Code expected;
    };
    // Kind is compared exactly, so "Command" with a capital is refused even at version 2. Only 2
    // is accepted as version here: its neighbours 1 and 3 are both refused.
    const std::vector<Case> cases = {
        {"Command", 2, Code::invalidMessage},
        {"event", 2, Code::invalidMessage},
        {"event", 3, Code::invalidMessage},
        {"command", 1, Code::unsupportedProtocolVersion},
        {"command", 3, Code::unsupportedProtocolVersion},
    };
    // One harness serves all the rows, so the zero counts after the loop cover every refusal
    // together.
    ServiceHarness harness;
    for (const Case& item : cases) {
        RecorderCommand command;
        command.kind = item.kind;
        command.protocolVersion = item.version;
        command.requestId = "req-" + item.kind;
        command.command = Named::sessionSnapshot;
        const RecorderResult result = harness.service->handle(command);
        EXPECT_FALSE(result.ok) << item.kind << " " << item.version;
        EXPECT_EQ(errorCode(result), item.expected) << item.kind << " " << item.version;
        // A front-door refusal carries a code alone. Request id and command name still come back,
        // so the host can match the refusal to its request.
        EXPECT_EQ(diagnostic(result), std::nullopt);
        EXPECT_FALSE(result.value.has_value());
        EXPECT_EQ(result.requestId, "req-" + item.kind);
        EXPECT_EQ(result.command, RecorderCommandName(Named::sessionSnapshot));
        // The result states the service's own version, 2, even when the command came in with 1 or
        // 3.
        EXPECT_EQ(result.protocolVersion, 2);
    }
    EXPECT_EQ(harness.preview->log.count("setEventSink"), 0);
    EXPECT_EQ(harness.hub->log.count("setEventSink"), 0);

    // The first command that passes installs both sinks, once.
    EXPECT_TRUE(harness.send(Named::sessionSnapshot).ok);
    // A second accepted command is needed here: with one alone, a service that installed its sinks
    // on each command would also show a count of 1.
    EXPECT_TRUE(harness.send(Named::permissionsGet).ok);
    EXPECT_EQ(harness.preview->log.count("setEventSink"), 1);
    EXPECT_EQ(harness.hub->log.count("setEventSink"), 1);
}

// A name outside the known set travels through as raw text. The capitals and the trailing space
// show that it is neither trimmed nor lower-cased, either to find a match or in the echo.
TEST(RecorderServiceFrontDoor, UnknownNameIsEchoedUnchanged) {
    ServiceHarness harness;
    RecorderCommand command;
    command.command = RecorderCommandName::fromRawValue("Recording.Start ");
    const RecorderResult result = harness.send(command);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(errorCode(result), Code::unsupportedCommand);
    EXPECT_EQ(diagnostic(result), std::nullopt);
    EXPECT_EQ(result.command.rawValue(), "Recording.Start ");
}

TEST(RecorderServiceFrontDoor, PermissionsAnswerFromTheProvider) {
    ServiceHarness harness;
    const RecorderResult got = harness.send(Named::permissionsGet);
    ASSERT_TRUE(got.ok);
    // The answer is the provider's snapshot turned to JSON, with no field added or dropped by the
    // service.
    EXPECT_EQ(*got.value, harness.permissions->snapshot.jsonValue());

    RecorderCommand request;
    request.command = Named::permissionsRequest;
    // The missing argument and the unsuitable one are told apart: no permission at all is an
    // invalid message, while camera is well formed but cannot be requested this way. The zero
    // count below shows that the camera request stops before the provider.
    EXPECT_EQ(errorCode(harness.send(request)), Code::invalidMessage);
    request.permission = PermissionName::camera;
    EXPECT_EQ(errorCode(harness.send(request)), Code::unsupportedCommand);
    EXPECT_EQ(harness.permissions->log.count("request(camera)"), 0);

    request.permission = PermissionName::screenRecording;
    const RecorderResult granted = harness.send(request);
    ASSERT_TRUE(granted.ok);
    const auto& object = *granted.value->object();
    // The exact size pins the shape of the answer: restartRequired sits in the same flat object as
    // the permission states, so a new field there has to be added here too.
    EXPECT_EQ(object.size(), 4u);
    EXPECT_EQ(*object.at("restartRequired").boolean(), true);
    EXPECT_EQ(text(object.at("screenRecording")), "authorized");
}

// Without a hub, showing the effects and starting a preview are refused, but stopping one
// succeeds, since there is nothing to stop. A host can therefore send the stop without knowing
// whether the service has a hub.
TEST(RecorderServiceFrontDoor, CameraCommandsWithoutAHubAreUnsupported) {
    ServiceHarness harness(/*withHub=*/false);
    EXPECT_EQ(errorCode(harness.send(Named::cameraSystemEffectsShow)), Code::unsupportedCommand);
    RecorderCommand start;
    start.command = Named::cameraPreviewStart;
    // Source, format and endpoint are all filled in, so that the refusal comes from the absent hub
    // and not from an incomplete command.
    start.cameraSourceId = "camera:0011223344556677";
    start.formatId = "fmt";
    start.previewEndpoint = "/tmp/preview.sock";
    EXPECT_EQ(errorCode(harness.send(start)), Code::unsupportedCommand);
    EXPECT_TRUE(harness.send(Named::cameraPreviewStop).ok);

    ServiceHarness withHub;
    const RecorderResult shown = withHub.send(Named::cameraSystemEffectsShow);
    ASSERT_TRUE(shown.ok);
    // Success without data is an empty JSON object, not an absent value; hosts can read value
    // whenever ok is true.
    EXPECT_EQ(*shown.value, JSONValue(JSONValue::Object{}));
    EXPECT_EQ(withHub.hub->log.count("showSystemEffects"), 1);
}

TEST(RecorderServiceFrontDoor, SourcesListPassesTheCataloguesValueAndErrors) {
    ServiceHarness harness;
    // The bare command has no sourceType, which is required, so it is refused as an invalid
    // message.
    EXPECT_EQ(errorCode(harness.send(Named::sourcesList)), Code::invalidMessage);

    RecorderCommand list;
    list.command = Named::sourcesList;
    list.sourceType = RecorderSourceType::window;
    const RecorderResult listed = harness.send(list);
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(text(listed.value->object()->at("sourceType")), "window");

    // Without a session, a system failure is INTERNAL_ERROR with its text and no event.
    harness.catalog->hook = failAt("list", std::runtime_error("display server went away"));
    const RecorderResult failed = harness.send(list);
    EXPECT_EQ(errorCode(failed), Code::internalError);
    EXPECT_EQ(diagnostic(failed), "display server went away");
    // The failure reaches the host in the result only. With no live session there is nothing to
    // fail, so the state stays idle and no recording.failed is sent.
    EXPECT_EQ(harness.events.size(), 0u);
    EXPECT_EQ(text(harness.snapshot().at("state")), "idle");
}

// One row a thrown error: the code and diagnostic the host receives, and whether the live
// session is failed by it.
TEST(RecorderServiceErrorMapping, EveryErrorFamilyMapsInOnePlace) {
    // Each row makes the capture's pause throw one error. The code alone does not tell whether the
    // session fails: "microphone unavailable" and "capture text" both give internalError, yet only
    // the second fails the session.
    struct Case {
        std::string label;
        Hook hook;
        Code code;
        // The exact text expected, or nullopt where the error must reach the host as a bare code.
        std::optional<std::string> diagnostic;
        bool failsSession;
    };
    // Free space is written in decimal units: 2'300'000'000 bytes divided by 10^9 gives "2.3 GB",
    // and 450'000'000 divided by 10^6 gives "450 MB". With binary units the second would read
    // about 429.
    const std::vector<Case> cases = {
        {"markup invalid",
         failAt("pause", MarkupSceneError(MarkupSceneError::Kind::invalidMessage)),
         Code::invalidMessage, std::nullopt, false},
        {"markup conflict",
         failAt("pause", MarkupSceneError(MarkupSceneError::Kind::revisionConflict)),
         Code::markupRevisionConflict, std::nullopt, false},
        {"hub busy", failAt("pause", CameraHubError(CameraHubError::Kind::busy)),
         Code::cameraDeviceBusy, std::nullopt, false},
        {"hub not previewing", failAt("pause", CameraHubError(CameraHubError::Kind::notPreviewing)),
         Code::cameraStreamFailed, std::nullopt, false},
        {"hub invalid format", failAt("pause", CameraHubError(CameraHubError::Kind::invalidFormat)),
         Code::invalidMessage, std::nullopt, false},
        {"microphone permission",
         failAt("pause", MicrophonePreviewError(MicrophonePreviewError::Kind::permissionDenied)),
         Code::permissionDeniedMicrophone, "Microphone permission is not authorized.", false},
        {"microphone unavailable",
         failAt("pause", MicrophonePreviewError(MicrophonePreviewError::Kind::unavailable)),
         Code::internalError, "Microphone preview could not start.", false},
        {"catalogue", failAt("pause", CaptureSourceCatalogError()), Code::sourceNotFound,
         std::nullopt, false},
        {"disk space GB",
         failAt("pause", CaptureControllerError::insufficientDiskSpace(2'300'000'000)),
         Code::insufficientDiskSpace, "2.3 GB", false},
        {"disk space MB",
         failAt("pause", CaptureControllerError::insufficientDiskSpace(450'000'000)),
         Code::insufficientDiskSpace, "450 MB", false},
        {"capture text",
         failAt("pause", CaptureControllerError(CaptureControllerError::Kind::notStarted)),
         Code::internalError, "Capture is not started.", true},
        {"anything else", failAt("pause", std::runtime_error("boom")), Code::internalError, "boom",
         true},
    };
    for (const Case& item : cases) {
        // A new harness for each row, since a row that fails its session would otherwise change
        // the state and the event numbers of the next.
        ServiceHarness harness;
        const std::string sessionId = harness.startedSession();
        // The hook goes in after the start, because the capture exists only from then on and the
        // start itself has to succeed.
        harness.lastCapture()->hook = item.hook;
        const std::size_t before = harness.events.size();
        const RecorderResult result = harness.send(Named::recordingPause, sessionId);
        EXPECT_EQ(errorCode(result), item.code) << item.label;
        EXPECT_EQ(diagnostic(result), item.diagnostic) << item.label;
        const auto failed = harness.events.named(RecorderEventName::recordingFailed);
        if (item.failsSession) {
            ASSERT_EQ(failed.size(), 1u) << item.label;
            EXPECT_EQ(failed[0].sessionId, sessionId);
            // The session's recording.started took number 1, so the failure is 2. The event
            // repeats the code and diagnostic of the result, so both channels tell the host the
            // same.
            EXPECT_EQ(failed[0].sequence, 2);
            EXPECT_EQ(failed[0].error, RecorderStableError(item.code, item.diagnostic));
            EXPECT_EQ(text(harness.snapshot().at("state")), "failed") << item.label;
        } else {
            // Comparing with the count taken before the pause proves that no event of any kind was
            // sent, not just no failure.
            EXPECT_EQ(harness.events.size(), before) << item.label;
            EXPECT_EQ(text(harness.snapshot().at("state")), "recording") << item.label;
        }
    }
}

// Throws the same notStarted error that fails the session when it comes from a pause. Here it
// comes from choosing a microphone, so the host gets the same code and text but the recording goes
// on.
TEST(RecorderServiceErrorMapping, DeviceCommandsNeverFailTheSession) {
    ServiceHarness harness;
    const std::string sessionId = harness.startedSession();
    // The hook waits for "unique:source_microphone_X" while the command carries
    // "source_microphone_X". The id has to be resolved before it reaches the capture, or the hook
    // would not match.
    harness.lastCapture()->hook =
        failAt("selectMicrophone(unique:source_microphone_X)",
               CaptureControllerError(CaptureControllerError::Kind::notStarted));
    RecorderCommand select;
    select.command = Named::microphoneSelect;
    select.sessionId = sessionId;
    select.deviceId = "source_microphone_X";
    const RecorderResult result = harness.send(select);
    EXPECT_EQ(errorCode(result), Code::internalError);
    EXPECT_EQ(diagnostic(result), "Capture is not started.");
    EXPECT_TRUE(harness.events.named(RecorderEventName::recordingFailed).empty());
    EXPECT_EQ(text(harness.snapshot().at("state")), "recording");

    // A live capture does not stop running after a mark: a later pause still reaches it.
    harness.catalog->hook = failAt("list", std::runtime_error("gone"));
    RecorderCommand list;
    list.command = Named::sourcesList;
    list.sourceType = RecorderSourceType::display;
    // Listing sources is not spared in the same way: with a session live, its system failure marks
    // that session as failed.
    EXPECT_EQ(errorCode(harness.send(list)), Code::internalError);
    EXPECT_EQ(harness.events.named(RecorderEventName::recordingFailed).size(), 1u);
    EXPECT_TRUE(harness.send(Named::recordingPause, sessionId).ok);
    // The accepted pause also moves the snapshot on from "failed" to "paused".
    EXPECT_EQ(text(harness.snapshot().at("state")), "paused");
}

// Mixes events from the preview, the hub and two captures, then compares the whole numbered list
// in order. The session counter starts again at 1 with each recording, while the application
// counter runs on across them.
TEST(RecorderServiceEvents, SessionAndApplicationCountersAreSeparate) {
    ServiceHarness harness;
    // This must come before the first preview event: the sinks are installed by the first accepted
    // command, and until then the service does not hear the preview.
    harness.send(Named::sessionSnapshot); // installs the preview and hub sinks
    harness.preview->send(MicrophonePreviewEvent::devicesChanged());
    const std::string first = harness.startedSession();
    harness.hub->send(CameraHubEvent::devicesChanged());
    harness.lastCapture()->send(RecordingCaptureEvent::cursorClicked());
    harness.lastCapture()->send(
        RecordingCaptureEvent::devicesChanged(RecorderSourceType::microphone));
    harness.preview->send(MicrophonePreviewEvent::levelReport("preview_1", 0.5));
    // The abort sends no event, so the list below goes straight from microphone.level to the
    // second recording.started.
    ASSERT_TRUE(harness.send(Named::recordingAbort, first).ok);
    harness.startedSession();
    harness.hub->send(CameraHubEvent::status("preview_2", "live", {}));

    std::vector<std::pair<std::string, std::int64_t>> numbered;
    for (const auto& event : harness.events.events()) {
        numbered.emplace_back(std::string(rawValue(event.event)), event.sequence);
    }
    // Application events run 1, 2, 3, 4, 5 down the table, and session events 1, 2 and then 1
    // again. The devices.changed numbered 3 comes from the capture itself but still counts as an
    // application event; only its cursor.clicked uses the session's numbers.
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"devices.changed", 1},   {"recording.started", 1},     {"devices.changed", 2},
        {"cursor.clicked", 2},    {"devices.changed", 3},       {"microphone.level", 4},
        {"recording.started", 1}, {"camera.preview.status", 5},
    };
    EXPECT_EQ(numbered, expected);

    // Matches the whole text: UTC with exactly three digits of milliseconds.
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    for (const auto& event : harness.events.events()) {
        EXPECT_TRUE(std::regex_match(event.emittedAt, stamp)) << event.emittedAt;
        EXPECT_EQ(event.protocolVersion, 2);
    }
    const auto devices = harness.events.named(RecorderEventName::devicesChanged);
    // The preview and hub events carry no device type when sent; the service adds it according to
    // which of them spoke.
    EXPECT_EQ(devices[0].deviceType, RecorderSourceType::microphone);
    EXPECT_EQ(devices[1].deviceType, RecorderSourceType::camera);
    // A session was recording when the hub sent this, but an application event still names no
    // session.
    EXPECT_EQ(devices[1].sessionId, std::nullopt);
}

// The service is a monitor that never holds its lock across a collaborator: while a command
// waits on the capture, events from another thread are handled and written.
TEST(RecorderServiceEvents, EventsAreHandledWhileACommandWaitsOnTheCapture) {
    ServiceHarness harness;
    const std::string sessionId = harness.startedSession();
    // Two promises fix the order between the threads: entered tells the test that the pause is
    // inside the capture, and release lets it go on.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    harness.lastCapture()->hook = [&](std::string_view operation) {
        if (operation == "pause") {
            // A promise can be set only once, so this hook allows for a single pause; a second
            // would throw here.
            entered.set_value();
            released.wait();
        }
    };
    std::thread command([&] { EXPECT_TRUE(harness.send(Named::recordingPause, sessionId).ok); });
    // Without this wait the events could be sent before the pause began, and the test would pass
    // without proving anything.
    entered.get_future().wait();
    // Both sends run on the test's own thread. If the service held its lock during the pause, they
    // would block before release is set, and the test would hang instead of failing.
    harness.lastCapture()->send(RecordingCaptureEvent::cursorClicked());
    harness.preview->send(MicrophonePreviewEvent::levelReport("p", 0.3));
    // Both were written while the pause still waits.
    EXPECT_EQ(harness.events.named(RecorderEventName::cursorClicked).size(), 1u);
    EXPECT_EQ(harness.events.named(RecorderEventName::microphoneLevel).size(), 1u);
    release.set_value();
    command.join();
    const auto paused = harness.events.named(RecorderEventName::recordingPaused);
    ASSERT_EQ(paused.size(), 1u);
    // The click that came during the wait took 2, so the pause gets 3: its number is given once
    // the capture has answered, not when the command arrives. The level report uses the
    // application counter and leaves no gap.
    EXPECT_EQ(paused[0].sequence, 3);
}

} // namespace
} // namespace wexi::service_testing
