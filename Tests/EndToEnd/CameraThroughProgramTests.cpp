// The camera preview and camera recording through the test build of the program, with the
// synthetic camera: the test plays the host, listening on the preview socket it names and
// driving the camera through the control FIFO.

#include "Finalization/helpers/MediaCheck.hpp"
#include "Pulse/PulseTestSupport.hpp"
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"
#include "RunningRecorder.hpp"
#include "Support/PreviewSocketListener.hpp"

#include <fstream>
#include <regex>
#include <thread>

#include <sys/stat.h>

namespace wexi::end_to_end {
namespace {

using namespace std::chrono_literals;
using Code = RecorderStableErrorCode;
using testing_support::PreviewSocketListener;

// The device's own identifier, which control lines use. Requests and events use the source
// identifier derived from it below, so the order of these two definitions matters.
const std::string cameraID = SyntheticCameraBackend::standardDevice().uniqueID;
const std::string cameraSource = CameraFormatIdentity::sourceId(cameraID);

// The host: the test build with its camera control, the preview socket, and every event kept.
class CameraHost {
public:
    // The members are built in the order they are declared, so the FIFO is there before the
    // program that is told its path.
    CameraHost()
        : fifo_(makeFifo(scratch_ / "control")),
          recorder_({"--stdio", "--synthetic-camera-control=" + fifo_.string()},
                    syntheticCameraRecorderPath()) {}

    // Only names a path in the scratch folder. Nothing listens there until a test makes a
    // listener, which is how one test gets a socket without a listener.
    fs::path socketPath(const std::string& name = "preview.sock") const { return scratch_ / name; }
    const fs::path& sessionRoot() const { return root_; }

    // The stream lives for this one statement, and closing it sends the line. The program applies
    // it later on its own thread, so callers must wait for the effect.
    void control(const std::string& line) { std::ofstream(fifo_) << line << "\n"; }

    // Sends one request and reads until its result, keeping the events that come in between. The
    // result is not matched by identifier, so there may be only one request in flight. On a
    // timeout it records a failure and returns an empty result, which callers still have to check.
    RecorderResult ask(std::string_view name, std::string_view extra = {}) {
        EXPECT_TRUE(
            recorder_.process.writeLine(command("r" + std::to_string(++requests_), name, extra)));
        for (;;) {
            // The limit holds for each line and not for the whole answer, so arriving events
            // extend it.
            const auto line = recorder_.process.readLine(60s);
            if (!line) {
                ADD_FAILURE() << "no result for " << name;
                return {};
            }
            const Json message = parseJSONLine(*line);
            if (message.at("kind") == "result") {
                return RecorderResult::decode(message);
            }
            // Events may come before the result of the request that caused them. Kept here, they
            // can still be found by a later waitForEvent.
            events_.push_back(RecorderEvent::decode(message));
        }
    }

    RecorderResult startPreview(const std::string& formatId, const fs::path& socket) {
        // The extra text is a run of JSON members without the outer braces. Values are inserted as
        // they are, so they must not contain quotes or backslashes.
        return ask("camera.preview.start", R"("cameraSourceId":")" + cameraSource +
                                               R"(","formatId":")" + formatId +
                                               R"(","previewEndpoint":")" + socket.string() + "\"");
    }
    RecorderResult startRecording(const std::string& formatId, const std::string& sound) {
        // The sound text follows the target inside config. The comma is already supplied here, so
        // it must start with a member and may not be empty.
        return ask("recording.start", R"("config":{"target":{"type":"camera","cameraSourceId":")" +
                                          cameraSource + R"(","formatId":")" + formatId + R"("},)" +
                                          sound + "}");
    }

    // Events until one matches (kept, with every one before it); null when none comes in time.
    std::optional<RecorderEvent>
    waitForEvent(const std::function<bool(const RecorderEvent&)>& matches,
                 std::chrono::milliseconds patience = 30s) {
        // Stored events are searched first and are not used up, so an old event can match again. A
        // test that waits for a second event of one kind has to ask for more than the kind, for
        // example a count.
        for (const auto& event : events_) {
            if (matches(event)) {
                return event;
            }
        }
        // One deadline covers the whole wait: after 10 of 30 seconds the next read gets only the
        // remaining 20, so unrelated events cannot prolong it.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            const auto line = recorder_.process.readLine(left);
            if (!line) {
                return std::nullopt;
            }
            // Each line here is taken as an event, which holds because ask reads the result of its
            // request before it returns. The event is stored before it is matched, so a condition
            // that counts events includes the newest.
            events_.push_back(RecorderEvent::decode(parseJSONLine(*line)));
            if (matches(events_.back())) {
                return events_.back();
            }
        }
    }
    std::optional<RecorderEvent> waitForEvent(RecorderEventName name,
                                              std::chrono::milliseconds patience = 30s) {
        return waitForEvent([name](const RecorderEvent& event) { return event.event == name; },
                            patience);
    }
    // Every event read so far with that name.
    std::vector<RecorderEvent> eventsNamed(RecorderEventName name) const {
        // Looks only at what has been read already; call readFor or waitForEvent first to take in
        // newer events.
        std::vector<RecorderEvent> found;
        for (const auto& event : events_) {
            if (event.event == name) {
                found.push_back(event);
            }
        }
        return found;
    }
    // Reads what comes for a while, so that events that should not come have had their chance.
    void readFor(std::chrono::milliseconds span) {
        // The condition never matches, so the wait reads and stores events until the span has
        // passed.
        waitForEvent([](const RecorderEvent&) { return false; }, span);
    }

private:
    // Static because it runs while the host is still being built. It uses EXPECT, since the ASSERT
    // macros return without a value and cannot be used in a function that returns one.
    static fs::path makeFifo(const fs::path& path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    // The order of these members matters: folder, FIFO, program, then the root taken from the
    // program. Destruction runs backwards, so the program ends before its FIFO's folder is
    // removed.
    testing_support::TemporaryFolder scratchFolder_{"camera-host"};
    const fs::path scratch_ = scratchFolder_.path();
    const fs::path fifo_;
    RunningRecorder recorder_;
    const fs::path root_ = recorder_.root.root();
    // Grows for the life of the host; nothing is removed, so counts by name cover the whole test.
    std::vector<RecorderEvent> events_;
    int requests_ = 0;
};

const JSONValue::Object& valueOf(const RecorderResult& result) {
    // Meant for results already known to be successes; a failed one may have no value to follow.
    return *result.value->object();
}

std::string text(const RecorderResult& result, const std::string& key) {
    return *valueOf(result).at(key).string();
}

// Text for assertion messages. It also copes with a failure that carries no error, such as the
// empty result that ask returns on a timeout.
std::string describe(const RecorderResult& result) {
    if (result.ok) {
        return "ok";
    }
    return result.error ? std::string(rawValue(result.error->code)) + " " +
                              result.error->diagnostic.value_or("")
                        : "no error";
}

bool isStatus(const RecorderEvent& event, const std::string& state) {
    // State strings are compared only within preview status events, so another event with the same
    // state does not count.
    return event.event == RecorderEventName::cameraPreviewStatus && event.state == state;
}

TEST(CameraThroughProgram, APreviewStreamsFramesAndReportsItselfLive) {
    CameraHost host;
    PreviewSocketListener listener(host.socketPath());
    const auto started = host.startPreview("fmt-2-640x480-420v", listener.path());
    ASSERT_TRUE(started.ok) << describe(started);
    const std::string previewId = text(started, "previewId");
    EXPECT_TRUE(std::regex_match(previewId, std::regex("preview_[0-9A-F]{32}")));
    // The 640x480 picture is cut to 16:9: 640 * 9 / 16 = 360 lines remain.
    EXPECT_EQ(*valueOf(started).at("outputWidth").number(), 640);
    EXPECT_EQ(*valueOf(started).at("outputHeight").number(), 360);

    const auto messages = listener.waitForMessages(5);
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages[0].sequence, 1u);
    // Preview messages have a size of their own, 960x540, apart from the output size above. At
    // 4:2:0 with 12 bits a pixel that makes 960 * 540 * 3 / 2 = 777,600 bytes.
    EXPECT_EQ(messages[0].width, 960u);
    EXPECT_EQ(messages[0].height, 540u);
    EXPECT_EQ(messages[0].payloadLength, 777'600u);
    const auto live =
        host.waitForEvent([](const RecorderEvent& event) { return isStatus(event, "live"); });
    ASSERT_TRUE(live);
    EXPECT_EQ(live->previewId, previewId);
    // The effects list must be present even when it is empty, so the two are checked separately.
    ASSERT_TRUE(live->effects);
    EXPECT_TRUE(live->effects->empty());

    ASSERT_TRUE(host.ask("camera.preview.stop").ok);
    // Stopping must also close the connection, which the listener sees as an end.
    EXPECT_TRUE(listener.waitForEnds(1));
    ASSERT_TRUE(host.ask("camera.system-effects.show").ok);
}

TEST(CameraThroughProgram, PreviewFailuresAnswerTheirCodes) {
    CameraHost host;
    PreviewSocketListener listener(host.socketPath());
    struct Case {
        const char* what;
        std::string formatId;
        fs::path socket;
        Code code;
    };
    // The second case joins position 0 with the size of format 1, so the identifier contradicts
    // itself and is refused as a message. The last path is 125 characters long, more than the 108
    // bytes a Linux socket address can hold.
    const Case cases[] = {
        {"no listener", "fmt-0-1920x1080-420v", host.socketPath("nobody.sock"),
         Code::cameraStreamFailed},
        {"a size that is not the format's", "fmt-0-1280x720-420v", listener.path(),
         Code::invalidMessage},
        {"a path too long for a socket", "fmt-0-1920x1080-420v",
         fs::path("/tmp") / std::string(120, 'x'), Code::cameraStreamFailed},
    };
    // All cases share one host, so every failed start must leave the program able to answer the
    // next one.
    for (const Case& entry : cases) {
        const auto result = host.startPreview(entry.formatId, entry.socket);
        ASSERT_FALSE(result.ok) << entry.what;
        EXPECT_EQ(result.error->code, entry.code) << entry.what;
    }
    host.control("busy " + cameraID);
    // The control applies its lines on a thread of its own: ask until it has.
    RecorderResult busy;
    // Until the busy line has been applied a start still succeeds. That preview is stopped again,
    // so that the next attempt opens the camera anew and can meet the busy state.
    for (int attempt = 0; attempt < 200; ++attempt) {
        busy = host.startPreview("fmt-0-1920x1080-420v", listener.path());
        if (!busy.ok && busy.error->code == Code::cameraDeviceBusy) {
            break;
        }
        ASSERT_TRUE(host.ask("camera.preview.stop").ok);
        std::this_thread::sleep_for(20ms);
    }
    // Fails when the attempts ran out with every start still succeeding.
    ASSERT_FALSE(busy.ok);
    EXPECT_EQ(busy.error->code, Code::cameraDeviceBusy);
}

TEST(CameraThroughProgram, AStalledCameraFailsThePreviewOnceAndComesBackLive) {
    CameraHost host;
    PreviewSocketListener listener(host.socketPath());
    // The preview must be live before the stall, so that the statuses come in a known order: live,
    // failed, live.
    ASSERT_TRUE(host.startPreview("fmt-0-1920x1080-420v", listener.path()).ok);
    ASSERT_TRUE(
        host.waitForEvent([](const RecorderEvent& event) { return isStatus(event, "live"); }));
    host.control("stall " + cameraID);
    const auto failed =
        host.waitForEvent([](const RecorderEvent& event) { return isStatus(event, "failed"); });
    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->error->code, Code::cameraStreamFailed);
    // The camera stays stalled for this time, so a program that repeats its failure report would
    // add statuses, and the exact count below would catch them.
    host.readFor(2500ms);
    host.control("unstall " + cameraID);
    // The first live event is still stored and would match at once. Asking for three statuses
    // makes the wait hold out for the live one after the failure.
    ASSERT_TRUE(host.waitForEvent([&](const RecorderEvent& event) {
        return isStatus(event, "live") &&
               host.eventsNamed(RecorderEventName::cameraPreviewStatus).size() >= 3;
    }));
    const auto statuses = host.eventsNamed(RecorderEventName::cameraPreviewStatus);
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[1].state, "failed");
}

TEST(CameraThroughProgram, ARecordingNeedsThePreviewOfItsCameraAndFormat) {
    CameraHost host;
    const std::string sound = R"("includeMicrophone":false,"includeSystemAudio":false)";
    // The format exists and the camera is attached, so the missing preview is the only reason for
    // the refusal.
    const auto withoutPreview = host.startRecording("fmt-0-1920x1080-420v", sound);
    ASSERT_FALSE(withoutPreview.ok);
    EXPECT_EQ(withoutPreview.error->code, Code::sourceNotFound);

    PreviewSocketListener listener(host.socketPath());
    ASSERT_TRUE(host.startPreview("fmt-1-1280x720-420v", listener.path()).ok);
    // Now a preview runs, but with format 1 while the recording asks for format 0; the right
    // camera alone is not enough.
    const auto otherFormat = host.startRecording("fmt-0-1920x1080-420v", sound);
    ASSERT_FALSE(otherFormat.ok);
    EXPECT_EQ(otherFormat.error->code, Code::sourceNotFound);
}

// A microphone that hears a steady tone, on the shared sound server.
struct ToneMicrophone {
    // Declared before the tone, which needs this microphone's sink name when it is built.
    pulse_test::TestMicrophone microphone{{}, 1};
    pulse_test::TonePlayer tone{{{}, microphone.sinkName(), 0.2, 440, 1}};

    // Finds the microphone by name, because a shared sound server may list others too. Returns
    // null when the program does not list it.
    std::optional<std::string> token(CameraHost& host) const {
        const auto listed = host.ask("sources.list", R"("sourceType":"microphone")");
        for (const JSONValue& source : *valueOf(listed).at("sources").array()) {
            if (*source.object()->at("name").string() == microphone.sourceName()) {
                return *source.object()->at("sourceId").string();
            }
        }
        return std::nullopt;
    }
};

TEST(CameraThroughProgram, ARecordingWritesTheCutPictureAndTheMicrophoneIntoOneFile) {
    WEXI_REQUIRE_PULSE_SERVER();
    CameraHost host;
    const ToneMicrophone sound;
    const auto token = sound.token(host);
    ASSERT_TRUE(token);
    PreviewSocketListener listener(host.socketPath());
    // The preview has to run with the same camera and format first, or the recording below is
    // refused.
    ASSERT_TRUE(host.startPreview("fmt-2-640x480-420v", listener.path()).ok);

    const auto started = host.startRecording(
        "fmt-2-640x480-420v",
        R"("includeMicrophone":true,"includeSystemAudio":false,"microphoneDeviceId":")" + *token +
            "\"");
    ASSERT_TRUE(started.ok) << describe(started);
    const std::string sessionId = text(started, "sessionId");
    EXPECT_FALSE(*valueOf(started).at("markupOverlayIncluded").boolean());
    ASSERT_TRUE(host.waitForEvent(RecorderEventName::recordingStarted));

    // Markup has no place in a camera recording.
    const auto markup = host.ask("recording.markup.apply",
                                 R"("sessionId":")" + sessionId +
                                     R"(","batchId":"b1","baseRevision":0,"nextRevision":1,)"
                                     R"("operations":[{"type":"clear"}])");
    ASSERT_FALSE(markup.ok);
    EXPECT_EQ(markup.error->code, Code::markupUnavailable);
    // The capture barrier belongs to markup as well, so it must give the same refusal and not
    // succeed with nothing to do.
    const auto barrier =
        host.ask("recording.markup.capture-barrier", R"("sessionId":")" + sessionId + "\"");
    ASSERT_FALSE(barrier.ok);
    EXPECT_EQ(barrier.error->code, Code::markupUnavailable);

    // One second is recorded, one paused and one recorded again after the resume. The duration
    // check further down accepts 1.3 to 2.7 seconds, so a file of three seconds that included the
    // pause would fail.
    std::this_thread::sleep_for(1s);
    const std::string session = R"("sessionId":")" + sessionId + "\"";
    ASSERT_TRUE(host.ask("recording.pause", session).ok);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(host.ask("recording.resume", session).ok);
    // A preview stop while recording waits for the recording's end.
    ASSERT_TRUE(host.ask("camera.preview.stop").ok);
    // Counted after the stop has been answered, so a higher number a second later proves that
    // frames still flow.
    const std::size_t beforeWait = listener.messageCount();
    std::this_thread::sleep_for(1s);
    EXPECT_GT(listener.messageCount(), beforeWait);
    // Still the first connection: the preview was kept, not closed and opened again.
    EXPECT_EQ(listener.connections(), 1u);

    ASSERT_TRUE(host.ask("recording.stop", session).ok);
    // The postponed preview stop takes effect with the end of the recording, which closes the
    // connection.
    EXPECT_TRUE(listener.waitForEnds(1));
    // The completion arrives as an event of its own, apart from the answer to the stop, and gets a
    // longer limit than other events because the final file has to be written first.
    const auto completed = host.waitForEvent(RecorderEventName::recordingCompleted, 120s);
    ASSERT_TRUE(completed);
    ASSERT_TRUE(completed->outputPath);
    const fs::path output = *completed->outputPath;
    EXPECT_EQ(output, host.sessionRoot() / sessionId / "recording-final.mp4");
    EXPECT_EQ(mediacheck::streams(output), (std::vector<std::string>{"video:h264", "audio:aac"}));
    // The recording has the output size that the preview announced, 640x360, and not the 480 lines
    // of the camera format.
    EXPECT_EQ(mediacheck::streamEntry(output, "v:0", "width"), "640");
    EXPECT_EQ(mediacheck::streamEntry(output, "v:0", "height"), "360");
    // About two seconds recorded, the paused second left out.
    EXPECT_NEAR(mediacheck::durationSeconds(output), 2.0, 0.7);
    EXPECT_EQ(mediacheck::decodeErrors(output), "");
}

TEST(CameraThroughProgram, AMicrophoneSwitchedOnDuringARecordingReachesTheFinalFile) {
    WEXI_REQUIRE_PULSE_SERVER();
    CameraHost host;
    const ToneMicrophone sound;
    const auto token = sound.token(host);
    ASSERT_TRUE(token);
    PreviewSocketListener listener(host.socketPath());
    ASSERT_TRUE(host.startPreview("fmt-1-1280x720-420v", listener.path()).ok);
    // The microphone is named but switched off, so the later request only has to enable it and
    // carries no device.
    const auto started = host.startRecording(
        "fmt-1-1280x720-420v",
        R"("includeMicrophone":false,"includeSystemAudio":false,"microphoneDeviceId":")" + *token +
            "\"");
    ASSERT_TRUE(started.ok) << describe(started);
    const std::string sessionId = text(started, "sessionId");
    const std::string session = R"("sessionId":")" + sessionId + "\"";
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(host.ask("microphone.set-enabled", session + R"(,"enabled":true)").ok);

    // The side file appears with the microphone's first buffer, which a busy sound server may
    // take a while to deliver; then a second of sound.
    std::vector<fs::path> sideFiles;
    // Looks every 100 ms, up to 200 times, and stops at the first find. The condition is tested
    // before each wait, so no time is lost once the file is there.
    for (int attempt = 0; attempt < 200 && sideFiles.empty(); ++attempt) {
        std::this_thread::sleep_for(100ms);
        for (const auto& entry : fs::directory_iterator(host.sessionRoot() / sessionId)) {
            // The dot before the extension is escaped and the whole name must match, so other
            // files in the session folder are not counted.
            if (std::regex_match(entry.path().filename().string(),
                                 std::regex("microphone-[0-9A-F-]{36}\\.caf"))) {
                sideFiles.push_back(entry.path());
            }
        }
    }
    // Switching on once must make exactly one side file.
    ASSERT_EQ(sideFiles.size(), 1u);
    std::this_thread::sleep_for(1s);

    ASSERT_TRUE(host.ask("recording.stop", session).ok);
    const auto completed = host.waitForEvent(RecorderEventName::recordingCompleted, 120s);
    ASSERT_TRUE(completed);
    const fs::path output = *completed->outputPath;
    // The audio stream must be there although the recording began without the microphone.
    EXPECT_EQ(mediacheck::streams(output), (std::vector<std::string>{"video:h264", "audio:aac"}));
    // 1280x720 is 16:9 already, so nothing is cut and all 720 lines remain.
    EXPECT_EQ(mediacheck::streamEntry(output, "v:0", "height"), "720");
    // The raw files are gone once the final file is published.
    for (const auto& file : sideFiles) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
}

TEST(CameraThroughProgram, ARecordingWithoutAnyFrameIsRecoverableButFails) {
    CameraHost host;
    PreviewSocketListener listener(host.socketPath());
    ASSERT_TRUE(host.startPreview("fmt-1-1280x720-420v", listener.path()).ok);
    // Frames must have flowed once, so that the silence looked for below comes from the stall and
    // not from a preview that is still starting.
    ASSERT_TRUE(
        host.waitForEvent([](const RecorderEvent& event) { return isStatus(event, "live"); }));
    host.control("stall " + cameraID);
    // Until the control has stalled the camera: the socket gets nothing more.
    std::size_t seen = 0;
    // A message count that stays the same over 200 ms is taken as the sign that the stall has been
    // applied. Starting the recording earlier could let a frame into it and spoil the case.
    for (int attempt = 0; attempt < 100; ++attempt) {
        seen = listener.messageCount();
        std::this_thread::sleep_for(200ms);
        if (listener.messageCount() == seen) {
            break;
        }
    }
    // Starting succeeds because the preview is still there, even though its camera delivers
    // nothing; the failure shows only at the stop.
    const auto started = host.startRecording(
        "fmt-1-1280x720-420v", R"("includeMicrophone":false,"includeSystemAudio":false)");
    ASSERT_TRUE(started.ok) << describe(started);
    const std::string sessionId = text(started, "sessionId");
    const auto stopped = host.ask("recording.stop", R"("sessionId":")" + sessionId + "\"");
    ASSERT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.error->code, Code::finalizationFailed);
    // Read right after the stop was answered, so the failure has to be on disk by then.
    std::ifstream manifest(host.sessionRoot() / sessionId / "session.json");
    const std::string manifestText((std::istreambuf_iterator<char>(manifest)),
                                   std::istreambuf_iterator<char>());
    // A plain text search, so it relies on the manifest being written without a space after the
    // colon.
    EXPECT_NE(manifestText.find(R"("phase":"recoverableFailure")"), std::string::npos)
        << manifestText;
}

TEST(CameraThroughProgram, UnpluggingTheRecordedCameraEndsTheSourceOnce) {
    CameraHost host;
    PreviewSocketListener listener(host.socketPath());
    ASSERT_TRUE(host.startPreview("fmt-1-1280x720-420v", listener.path()).ok);
    const auto started = host.startRecording(
        "fmt-1-1280x720-420v", R"("includeMicrophone":false,"includeSystemAudio":false)");
    ASSERT_TRUE(started.ok) << describe(started);
    const std::string sessionId = text(started, "sessionId");
    // Gives the recording some frames before the camera goes. A recording without any frame cannot
    // be finished, and the stop below would fail.
    std::this_thread::sleep_for(1s);
    host.control("unplug " + cameraID);
    const auto ended = host.waitForEvent(RecorderEventName::sourceEnded);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->sessionId, sessionId);
    // The event names the camera by its source identifier, not by the device's own one used in the
    // control line.
    EXPECT_EQ(ended->sourceId, cameraSource);
    // The device change is announced separately from the end of the source. It may have been read
    // already, which the search through stored events covers.
    ASSERT_TRUE(host.waitForEvent([](const RecorderEvent& event) {
        return event.event == RecorderEventName::devicesChanged &&
               event.deviceType == RecorderSourceType::camera;
    }));
    // Gives a repeated sourceEnded a second to arrive before the count is taken.
    host.readFor(1s);
    EXPECT_EQ(host.eventsNamed(RecorderEventName::sourceEnded).size(), 1u);

    // The recording holds what came before the camera went.
    ASSERT_TRUE(host.ask("recording.stop", R"("sessionId":")" + sessionId + "\"").ok);
    const auto completed = host.waitForEvent(RecorderEventName::recordingCompleted, 120s);
    ASSERT_TRUE(completed);
    // The bound is well under the second that was waited for: the file only has to hold real
    // content, not an exact length.
    EXPECT_GT(mediacheck::durationSeconds(*completed->outputPath), 0.3);
}

} // namespace
} // namespace wexi::end_to_end
