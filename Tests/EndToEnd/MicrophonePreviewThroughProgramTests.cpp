/*
 * Runs the recorder as a child process, sends it JSON commands and reads the lines it answers with
 * while PulseAudio sources are loaded, silenced and brought back around it. A microphone is first
 * looked up by name to get its token; the token starts a preview, and the id that comes back ties
 * level events to that preview. The reading helpers take lines off one output stream, so whatever
 * one call reads or skips is gone for the next. The last test gives each case a private sound
 * server, because one of its cases kills the server.
 */
#include "Pulse/PulseTestSupport.hpp"
#include "RunningRecorder.hpp"
#include "Support/TestServers.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

// The microphone level preview and the device events through the program, over the sound server
// that scripts/test starts.

namespace wexi::end_to_end {
namespace {

using namespace std::chrono_literals;
using Code = RecorderStableErrorCode;

// Every line until `until` passes, as JSON.
std::vector<Json> linesFor(RecorderProcess& process, std::chrono::milliseconds span) {
    std::vector<Json> lines;
    // The span covers the whole call, not each read: every read gets only the time still left, so
    // a steady stream of events cannot prolong it.
    const auto end = std::chrono::steady_clock::now() + span;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return lines;
        const auto line = process.readLine(left);
        // A read that yields nothing ends the collection; the lines gathered so far are still
        // returned.
        if (!line)
            return lines;
        lines.push_back(parseJSONLine(*line));
    }
}

bool isEvent(const Json& line, const std::string& name) {
    // The kind is tested first so that the event name is looked up only on events; a result line
    // need not carry that key.
    return line.at("kind") == "event" && line.at("event") == name;
}

TEST(MicrophonePreviewThroughProgram, CaptureDeviceComingOrGoingReachesTheHost) {
    WEXI_REQUIRE_PULSE_SERVER();
    RunningRecorder recorder;
    // The first command installs the service's event sinks.
    ASSERT_TRUE(recorder.ask("snap", "session.snapshot").ok);
    std::this_thread::sleep_for(300ms); // the device watch is in place
    {
        const pulse_test::LoadedModule source({}, "module-null-source source_name=" +
                                                      pulse_test::uniqueName("plugged"));
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Timeouts and unrelated lines just go round again. The 500 ms limit on each read lets the
        // 5 s deadline be checked even when the program is quiet.
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            const auto line = recorder.process.readLine(500ms);
            if (!line || !isEvent(parseJSONLine(*line), "devices.changed"))
                continue;
            const RecorderEvent event = RecorderEvent::decode(parseJSONLine(*line));
            EXPECT_EQ(event.deviceType, RecorderSourceType::microphone);
            seen = true;
        }
        EXPECT_TRUE(seen) << "no devices.changed after a source was loaded";
    }
    recorder.process.closeInput();
}

// The token of the microphone named so, or nothing when this build lists no microphones.
std::optional<std::string> tokenOf(RunningRecorder& recorder, const std::string& name) {
    const RecorderResult listed =
        recorder.ask("list", "sources.list", R"("sourceType":"microphone")");
    // A refused listing returns nothing without recording a failure, so the callers can skip their
    // test.
    if (!listed.ok)
        return std::nullopt;
    for (const JSONValue& source : *listed.value->object()->at("sources").array()) {
        const auto& entry = *source.object();
        if (*entry.at("name").string() == name)
            return *entry.at("sourceId").string();
    }
    // Here the listing worked but the name is absent, which is a real failure. The callers still
    // skip on the empty token, but GoogleTest reports a test with a recorded failure as failed,
    // not skipped.
    ADD_FAILURE() << name << " is not listed";
    return std::nullopt;
}

TEST(MicrophonePreviewThroughProgram, PreviewStartsReportsLevelsAndStops) {
    WEXI_REQUIRE_PULSE_SERVER();
    // A microphone that hears a steady tone of amplitude 0.1.
    const pulse_test::TestMicrophone microphone({}, 1);
    // The tone is played into the sink whose sound the microphone's source picks up; the source
    // name is the one the recorder lists.
    const pulse_test::TonePlayer tone({{}, microphone.sinkName(), 0.1, 440, 1});
    RunningRecorder recorder;
    const auto token = tokenOf(recorder, microphone.sourceName());
    if (!token)
        GTEST_SKIP() << "this build has no source catalogue to name a microphone";

    RecorderResult result =
        recorder.ask("start", "microphone.preview.start", R"("deviceId":")" + *token + "\"");
    ASSERT_TRUE(result.ok) << (result.error ? result.error->diagnostic.value_or("") : "");
    const std::string previewId = *result.value->object()->at("previewId").string();
    EXPECT_TRUE(std::regex_match(previewId, std::regex("preview_[0-9A-F]{32}")));

    // The test microphone takes a moment to deliver; then levels come at up to 15 a second.
    std::vector<RecorderEvent> levels;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // At 15 levels a second, 20 of them take at least 1.3 s, so 10 s leaves room for a slow start.
    // Levels are added in batches of 200 ms, so there may be a few more than 20.
    while (levels.size() < 20 && std::chrono::steady_clock::now() < deadline) {
        for (const Json& line : linesFor(recorder.process, 200ms)) {
            if (isEvent(line, "microphone.level")) {
                levels.push_back(RecorderEvent::decode(line));
            }
        }
    }
    ASSERT_GE(levels.size(), 20u);
    for (std::size_t index = 0; index < levels.size(); ++index) {
        EXPECT_EQ(levels[index].previewId, previewId);
        ASSERT_TRUE(levels[index].level);
        EXPECT_GE(*levels[index].level, 0.0);
        EXPECT_LE(*levels[index].level, 1.0);
        if (index > 0) {
            EXPECT_GT(levels[index].sequence, levels[index - 1].sequence);
        }
    }
    // The expected reading comes from the tone's RMS level: 0.1 / sqrt(2) is about 0.0707, or
    // -23.0 dB. Adding 45 and dividing by 39 gives 0.564, and raising that to 1.35 gives about
    // 0.46. On this scale -45 dB is 0 and -6 dB is 1.
    const double predicted = std::pow((20 * std::log10(0.1 / std::sqrt(2.0)) + 45) / 39, 1.35);
    // The last level is compared because the first ones may predate the steady tone.
    EXPECT_NEAR(*levels.back().level, predicted, 0.02);

    result = recorder.ask("stop", "microphone.preview.stop");
    EXPECT_TRUE(result.ok);
    // Levels 67 ms apart would show up about four times in 300 ms, so a preview still running
    // would be noticed.
    for (const Json& line : linesFor(recorder.process, 300ms)) {
        EXPECT_FALSE(isEvent(line, "microphone.level")) << "a level after the preview stopped";
    }

    result = recorder.ask("again", "microphone.preview.start",
                          R"("deviceId":"source_microphone_00000000000000000000000000000000")");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error->code, Code::deviceNotFound);
    recorder.process.closeInput();
}

// Reads until a level of the preview satisfies `wanted`; false when none did within a minute.
bool waitForLevel(RecorderProcess& process, const std::string& previewId,
                  const std::function<bool(double)>& wanted) {
    // Levels that do not match are discarded, so old readings still queued after a change are
    // passed over until the wanted one arrives. Matching the preview id means that the same
    // preview has to recover; another one would not count.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = process.readLine(1s);
        if (!line)
            continue;
        const Json json = parseJSONLine(*line);
        if (!isEvent(json, "microphone.level"))
            continue;
        const RecorderEvent event = RecorderEvent::decode(json);
        if (event.previewId == previewId && event.level && wanted(*event.level))
            return true;
    }
    return false;
}

// A microphone on a sound server of the test's own that hears a loud tone.
struct LoudMicrophone {
    // Members are built in declaration order, so the microphone's sink exists before the tone is
    // played into it, and the tone is destroyed before the microphone.
    explicit LoudMicrophone(const std::string& serverName)
        : server(serverName), microphone(serverName, 1) {
        play();
    }
    void play() {
        // Calling this again destroys the previous player before the new one is built.
        tone.emplace(pulse_test::ToneOptions{server, microphone.sinkName(), 0.5, 440, 1});
    }

    std::string server;
    pulse_test::TestMicrophone microphone;
    std::optional<pulse_test::TonePlayer> tone;
};

TEST(MicrophonePreviewThroughProgram, AMicrophoneThatStopsReadsZeroAndThePreviewPicksItUpAgain) {
    struct Case {
        const char* what;
        std::function<void(pulse_test::PrivatePulseServer&, LoudMicrophone&)> stop;
        std::function<void(pulse_test::PrivatePulseServer&, LoudMicrophone&)> resume;
    };
    const Case cases[] = {
        {"unplugged and plugged in again",
         [](auto&, LoudMicrophone& loud) { loud.microphone.unplug(); },
         [](auto&, LoudMicrophone& loud) { loud.microphone.plugIn(); }},
        {"suspended and resumed",
         [](pulse_test::PrivatePulseServer& server, LoudMicrophone& loud) {
             // With pactl, 1 suspends the source and 0 resumes it; the source stays loaded
             // throughout.
             pulse_test::pactl(server.name(),
                               "suspend-source " + loud.microphone.sourceName() + " 1");
         },
         [](pulse_test::PrivatePulseServer& server, LoudMicrophone& loud) {
             pulse_test::pactl(server.name(),
                               "suspend-source " + loud.microphone.sourceName() + " 0");
         }},
        {"its sound server gone and back",
         [](pulse_test::PrivatePulseServer& server, LoudMicrophone& loud) {
             server.kill();
             loud.tone.reset();
         },
         [](pulse_test::PrivatePulseServer& server, LoudMicrophone& loud) {
             // The order matters: the server must run before the microphone is loaded into it, and
             // the sink must exist before the tone can play.
             server.restart();
             loud.microphone.reload();
             loud.play();
         }},
    };
    // A loud tone reads about 0.9 on the meter.
    const auto sounding = [](double level) { return level > 0.8; };
    // The comparison is exact: a stopped microphone must read 0.0, not merely a low level.
    const auto silent = [](double level) { return level == 0.0; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pulse_test::PrivatePulseServer server;
        LoudMicrophone loud(server.name());
        ::setenv("PULSE_SERVER", server.name().c_str(), 1);
        // A child's environment is fixed when it starts, so PULSE_SERVER has to name the private
        // server before this line. The call after it can no longer change what the recorder sees.
        RunningRecorder recorder;
        testing_support::useTestServers();
        const auto token = tokenOf(recorder, loud.microphone.sourceName());
        if (!token)
            GTEST_SKIP() << "this build has no source catalogue to name a microphone";
        const RecorderResult started =
            recorder.ask("start", "microphone.preview.start", R"("deviceId":")" + *token + "\"");
        ASSERT_TRUE(started.ok) << (started.error ? started.error->diagnostic.value_or("") : "");
        const std::string previewId = *started.value->object()->at("previewId").string();
        // Hearing the tone first makes the later zero a real change, not a meter that has yet to
        // start.
        ASSERT_TRUE(waitForLevel(recorder.process, previewId, sounding));

        c.stop(server, loud);
        EXPECT_TRUE(waitForLevel(recorder.process, previewId, silent))
            << "the meter kept its last level";
        c.resume(server, loud);
        EXPECT_TRUE(waitForLevel(recorder.process, previewId, sounding))
            << "the preview did not pick the microphone up again";
        recorder.process.closeInput();
    }
}

} // namespace
} // namespace wexi::end_to_end
