// What the reliability tests share: a recorder process driven line by line as a host drives it,
// and the world its recordings are made in (a screen, a sound server whose default output plays
// one tone and a test microphone that hears another), with the checks of a recovered recording.

#pragma once

#include "EndToEnd/RecorderProcess.hpp"
#include "Finalization/helpers/MediaCheck.hpp"
#include "Pulse/PulseTestSupport.hpp"
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderResult.hpp"
#include "Support/PreviewSocketListener.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/TestServers.hpp"
#include "Support/X11TestSupport.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace wexi::end_to_end {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double systemFrequency = 1000, systemAmplitude = 0.25;
constexpr double microphoneFrequency = 600, microphoneAmplitude = 0.2;
// How much of a killed recording may be missing at its end.
constexpr double allowedLossSeconds = 2.5;
// How much may be missing when the recorder is killed right after its start was answered: the
// fragment in progress.
constexpr double allowedLossAfterStartSeconds = 0.5;
// And while it is paused or after its source ended, when it holds nothing back but the picture
// and the few milliseconds of sound that its encoders keep.
constexpr double allowedLossWhenHandedOffSeconds = 0.25;
// How long each frame of the recorded camera format lasts (30 frames a second).
constexpr auto cameraFrameInterval = std::chrono::microseconds(33'333);

std::string commandLine(int id, std::string_view name, std::string_view extra = {}) {
    std::string line = R"({"kind":"command","protocolVersion":2,"requestId":"r)" +
                       std::to_string(id) + R"(","command":")" + std::string(name) + "\"";
    if (!extra.empty())
        line += "," + std::string(extra);
    return line + "}";
}

// What is recorded: the display with system audio and a microphone, or the camera with a
// microphone, recorded from the start in the video's own track or switched on later into a side
// file of its own.
enum class Recording { screen, cameraWithMicrophone, cameraMicrophoneSwitchedOn };

std::string_view nameOf(Recording recording) {
    switch (recording) {
    case Recording::screen:
        return "screen";
    case Recording::cameraWithMicrophone:
        return "camera with the microphone";
    case Recording::cameraMicrophoneSwitchedOn:
        return "camera, microphone switched on";
    }
    return {};
}

bool isCamera(Recording recording) {
    return recording != Recording::screen;
}

// One recorder process on a given session root, driven line by line: the product, or for camera
// recordings the test build with the synthetic camera, whose cameras a test may unplug through
// the control FIFO `cameraControl` (a path in the test's folder; none: not controlled).
class Recorder {
public:
    Recorder(const fs::path& root, Recording recording, const fs::path& cameraControl = {})
        : cameraControl_(cameraControl),
          process_(isCamera(recording) ? syntheticCameraRecorderPath() : recorderPath(),
                   arguments(cameraControl), {{"WEXI_SESSION_ROOT", root.string()}}) {
        hello_ = process_.readLine(60s).has_value();
    }

    bool started() const { return hello_; }
    RecorderProcess& process() { return process_; }

    // The result of one command; events before it are kept.
    RecorderResult ask(std::string_view name, std::string_view extra = {}) {
        const int id = ++requests_;
        const std::string requestId = "r" + std::to_string(id);
        if (!process_.writeLine(commandLine(id, name, extra)))
            return {};
        for (;;) {
            const auto line = process_.readLine(60s);
            if (!line)
                return {};
            const Json message = parseJSONLine(*line);
            // A command sent without waiting (a stop) is answered whenever the program gets to
            // it, which on a busy machine can be after the events it set off: its answer is kept
            // with the events, never taken for this one's.
            if (message.at("kind") == "result" && message.at("requestId") == requestId)
                return RecorderResult::decode(message);
            events_.push_back(message);
        }
    }

    // Sends a command without waiting for its result, which waitForEvent keeps with the events.
    bool send(std::string_view name, std::string_view extra = {}) {
        return process_.writeLine(commandLine(++requests_, name, extra));
    }

    // The first event, kept or to come, that `matches`; null when none comes.
    Json waitForEvent(const std::function<bool(const Json& event)>& matches) {
        const auto isMatch = [&](const Json& message) {
            return message.at("kind") == "event" && matches(message);
        };
        for (const Json& message : events_) {
            if (isMatch(message))
                return message;
        }
        for (;;) {
            const auto line = process_.readLine(120s);
            if (!line)
                return Json();
            const Json message = parseJSONLine(*line);
            events_.push_back(message);
            if (isMatch(message))
                return message;
        }
    }
    Json waitForEvent(const std::string& name) {
        return waitForEvent([&](const Json& event) { return event.at("event") == name; });
    }
    // The first event with one of the names.
    Json waitForEvent(const std::vector<std::string>& names) {
        return waitForEvent([&](const Json& event) {
            return std::find(names.begin(), names.end(), event.at("event")) != names.end();
        });
    }
    // Later waits look only at what comes after this.
    void forgetEvents() { events_.clear(); }

    // The id of the first source of that type whose name contains `name` (any, when empty).
    std::string sourceId(const std::string& type, const std::string& name = {}) {
        const RecorderResult listed = ask("sources.list", R"("sourceType":")" + type + "\"");
        if (!listed.ok)
            return {};
        for (const JSONValue& source : *listed.value->object()->at("sources").array()) {
            const auto& entry = *source.object();
            if (name.empty() || entry.at("name").string()->find(name) != std::string::npos)
                return *entry.at("sourceId").string();
        }
        return {};
    }

    void kill() {
        ::kill(process_.pid(), SIGKILL);
        process_.wait();
    }

    // Takes the synthetic camera away, as when it is unplugged.
    void unplugCamera() {
        std::ofstream(cameraControl_)
            << "unplug " << SyntheticCameraBackend::standardDevice().uniqueID << "\n";
    }

private:
    static std::vector<std::string> arguments(const fs::path& cameraControl) {
        if (cameraControl.empty())
            return {"--stdio"};
        if (::mkfifo(cameraControl.c_str(), 0600) != 0)
            ADD_FAILURE() << "no camera control FIFO at " << cameraControl;
        return {"--stdio", "--synthetic-camera-control=" + cameraControl.string()};
    }

    const fs::path cameraControl_;
    RecorderProcess process_;
    bool hello_ = false;
    int requests_ = 0;
    std::vector<Json> events_;
};

// A moment of the steady clock (CLOCK_MONOTONIC, as the recorder's capture times) in seconds.
inline double monotonicSeconds(Clock::time_point moment) {
    return std::chrono::duration<double>(moment.time_since_epoch()).count();
}

// Where the tone stops being heard: the end of the last 20 ms stretch that holds it at half its
// level or more, in seconds from the file's start; 0 when it is never heard.
inline double toneEndSeconds(const std::vector<float>& audio, double frequency, double amplitude) {
    constexpr std::size_t window = 960, step = 240;
    double end = 0;
    for (std::size_t from = 0; from + window <= audio.size(); from += step) {
        if (mediacheck::toneAmplitude(audio, from, window, frequency) >= amplitude / 2)
            end = static_cast<double>(from + window) / 48'000.0;
    }
    return end;
}

// What a session folder holds, for a failure's message.
std::string describeSession(const fs::path& folder) {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        text += entry.path().filename().string() + " (" +
                std::to_string(entry.is_regular_file() ? entry.file_size() : 0) + " bytes) ";
    }
    std::ifstream manifest(folder / "session.json");
    return text + std::string(std::istreambuf_iterator<char>(manifest), {});
}

// The recordings' world: a screen, a sound server whose default output plays one tone and a
// test microphone that hears another, both sounding for the whole test.
class RecordingRecoveryTest : public ::testing::Test {
protected:
    testing::PrivateXServer server{640, 480};
    pulse_test::PrivatePulseServer sound{
        {"module-null-sink sink_name=speakers format=float32le rate=48000 channels=2"}};
    std::optional<pulse_test::TestMicrophone> microphone;
    std::unique_ptr<pulse_test::TonePlayer> systemTone, microphoneTone;

    void SetUp() override {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::setenv("PULSE_SERVER", sound.name().c_str(), 1);
        microphone.emplace(sound.name(), 1);
        systemTone = std::make_unique<pulse_test::TonePlayer>(pulse_test::ToneOptions{
            sound.name(), "speakers", systemAmplitude, systemFrequency, 2, true});
        microphoneTone = std::make_unique<pulse_test::TonePlayer>(
            pulse_test::ToneOptions{sound.name(), microphone->sinkName(), microphoneAmplitude,
                                    microphoneFrequency, 1, true});
    }
    void TearDown() override {
        systemTone.reset();
        microphoneTone.reset();
        microphone.reset();
        testing_support::useTestServers();
    }

    struct Started {
        std::string sessionId; // empty when the recording did not start
        Clock::time_point answeredAt;
    };

    // The "target" of a recording start: the display, or the camera, whose preview it starts
    // first with its frames going to `preview` (a socket path in `scratch`) for as long as the
    // host keeps it. Empty when there is none.
    static std::string
    recordedTarget(Recorder& recorder, Recording recording, const fs::path& scratch,
                   std::optional<testing_support::PreviewSocketListener>& preview) {
        if (!isCamera(recording)) {
            const std::string display = recorder.sourceId("display");
            return display.empty() ? std::string()
                                   : R"({"type":"display","sourceId":")" + display + "\"}";
        }
        const std::string camera =
            CameraFormatIdentity::sourceId(SyntheticCameraBackend::standardDevice().uniqueID);
        // The smallest format: several recordings run at a time.
        const std::string format = "fmt-2-640x480-420v";
        preview.emplace(scratch / "preview.sock");
        const RecorderResult previewing =
            recorder.ask("camera.preview.start",
                         R"("cameraSourceId":")" + camera + R"(","formatId":")" + format +
                             R"(","previewEndpoint":")" + preview->path().string() + "\"");
        if (!previewing.ok)
            return {};
        return R"({"type":"camera","cameraSourceId":")" + camera + R"(","formatId":")" + format +
               "\"}";
    }

    // Starts the recording with the test microphone (and system audio for the screen). A camera
    // recording records the preview that it starts first (recordedTarget).
    Started startRecording(Recorder& recorder, Recording recording, const fs::path& scratch,
                           std::optional<testing_support::PreviewSocketListener>& preview) {
        const std::string device = recorder.sourceId("microphone", microphone->sourceName());
        if (device.empty())
            return {};
        const std::string target = recordedTarget(recorder, recording, scratch, preview);
        if (target.empty())
            return {};
        const bool microphoneAtStart = recording != Recording::cameraMicrophoneSwitchedOn;
        const RecorderResult started =
            recorder.ask("recording.start",
                         R"("config":{"target":)" + target + R"(,"includeMicrophone":)" +
                             (microphoneAtStart ? "true" : "false") + R"(,"includeSystemAudio":)" +
                             (recording == Recording::screen ? "true" : "false") +
                             R"(,"microphoneDeviceId":")" + device + R"("})");
        if (!started.ok)
            return {};
        const Started answer{*started.value->object()->at("sessionId").string(), Clock::now()};
        if (!microphoneAtStart) {
            const RecorderResult switched =
                recorder.ask("microphone.set-enabled",
                             R"("sessionId":")" + answer.sessionId + R"(","enabled":true)");
            if (!switched.ok)
                return {};
        }
        return answer;
    }

    // The recovery list of a new process, as {sessionId, recoveryState}.
    static std::vector<std::pair<std::string, std::string>> listed(Recorder& recorder) {
        std::vector<std::pair<std::string, std::string>> sessions;
        const RecorderResult result = recorder.ask("recovery.list");
        if (!result.ok)
            return sessions;
        for (const JSONValue& entry : *result.value->object()->at("sessions").array()) {
            sessions.emplace_back(*entry.object()->at("sessionId").string(),
                                  *entry.object()->at("recoveryState").string());
        }
        return sessions;
    }

    // Finalises the session in that process; the final file, or empty (with the failure
    // reported, when there is one).
    static fs::path retry(Recorder& recorder, const std::string& sessionId) {
        // An earlier end of this session (a recording that failed) is not this retry's.
        recorder.forgetEvents();
        if (!recorder.ask("recording.retry-finalization", R"("sessionId":")" + sessionId + "\"").ok)
            return {};
        const Json ended = recorder.waitForEvent(
            std::vector<std::string>{"recording.completed", "recording.failed"});
        if (ended.is_null())
            return {};
        if (ended.at("event") != "recording.completed") {
            ADD_FAILURE() << "the finalisation failed: " << ended.dump();
            return {};
        }
        return fs::path(ended.at("outputPath").get<std::string>());
    }

    // A new process on the root lists the session, alone, as finalizable and finalises it; the
    // final file, or empty (with the failure reported).
    static fs::path recoverInNewProcess(const fs::path& root, Recording recording,
                                        const std::string& sessionId, const std::string& name) {
        Recorder successor(root, recording);
        if (!successor.started()) {
            ADD_FAILURE() << name << ": the new process did not start";
            return {};
        }
        EXPECT_EQ(listed(successor),
                  (std::vector<std::pair<std::string, std::string>>{{sessionId, "finalizable"}}))
            << name << ": " << describeSession(root / sessionId);
        return retry(successor, sessionId);
    }

    // The tones recorded sound at their level (both for the screen, the microphone's for the
    // camera), every frame decodes, and the video lasts at least `atLeastSeconds`. Failures name
    // the run.
    static void expectRecording(const fs::path& file, Recording recording, double atLeastSeconds,
                                const std::string& run) {
        EXPECT_EQ(mediacheck::streams(file), (std::vector<std::string>{"video:h264", "audio:aac"}))
            << run;
        // Every frame decodes.
        EXPECT_EQ(mediacheck::runCapture("ffprobe -v error -show_frames -of compact " +
                                         mediacheck::quoted(file) + " 2>&1 >/dev/null"),
                  "")
            << run;
        EXPECT_GE(mediacheck::streamNumber(file, "v:0", "duration"), atLeastSeconds) << run;
        const std::vector<float> audio = mediacheck::firstChannel(file);
        std::vector<std::pair<double, double>> tones{{microphoneFrequency, microphoneAmplitude}};
        if (recording == Recording::screen)
            tones.emplace_back(systemFrequency, systemAmplitude);
        // Each tone at its level where the recording kept sound: the median of five 40 ms
        // stretches (a tone player late on a busy machine leaves gaps), at the best place.
        for (const auto& [frequency, amplitude] : tones) {
            double best = 0;
            for (std::size_t from = 0; from + 5 * 1'920 <= audio.size(); from += 4'800) {
                std::vector<double> measured;
                for (std::size_t stretch = 0; stretch < 5; ++stretch)
                    measured.push_back(
                        mediacheck::toneAmplitude(audio, from + stretch * 1'920, 1'920, frequency));
                std::sort(measured.begin(), measured.end());
                best = std::max(best, measured[2]);
            }
            EXPECT_NEAR(best, amplitude, amplitude * 0.25)
                << run << ": the " << frequency << " Hz tone";
        }
    }

    // How the recorder process goes in the middle of a recording.
    enum class Ending {
        killed,       // SIGKILL: nothing of the process runs any more
        hostVanished, // the host's ends of the pipes close without a word
        signalled,    // SIGTERM, SIGINT or SIGHUP, as hosts and desktops end their children
        // The host stops reading but keeps sending commands, until the recorder's output and its
        // own input are full, and then ends the recorder with the signal, or by closing its input.
        stalledThenSignalled,
        stalledThenInputEnded
    };
    // How long a recorder whose host stopped reading may take to end once it is asked to.
    static constexpr auto stalledEndingPatience = 15s;
    static bool hostStoppedReading(Ending ending) {
        return ending == Ending::stalledThenSignalled || ending == Ending::stalledThenInputEnded;
    }

    // Records, ends the recorder `after` its start was answered, then a new process on the same
    // root must list the session as finalizable and finalise it: a killed recording's video
    // reaches to within 2.5 s of the kill, a finished one's to within a second of its ending,
    // with the tones recorded. Failures name the run.
    void recordEndAndRecover(Recording recording, Clock::duration after, Ending ending,
                             const std::string& name, int endingSignal = 0) {
        const testing_support::TemporaryFolder folder{ending == Ending::killed ? "killed"
                                                                               : "ended"};
        const fs::path root = folder.path() / "sessions";
        std::optional<testing_support::PreviewSocketListener> preview;
        std::string sessionId;
        double recorded = 0;
        {
            Recorder recorder(root, recording);
            ASSERT_TRUE(recorder.started()) << name;
            const Started started = startRecording(recorder, recording, folder.path(), preview);
            sessionId = started.sessionId;
            ASSERT_FALSE(sessionId.empty()) << name;
            std::this_thread::sleep_until(started.answeredAt + after);
            if (hostStoppedReading(ending)) {
                ASSERT_NO_FATAL_FAILURE(stopReading(recorder, name));
            }
            // Its ending, not its exit: a loaded machine may take a while to finish the files.
            recorded = std::chrono::duration<double>(Clock::now() - started.answeredAt).count();
            switch (ending) {
            case Ending::killed:
                recorder.kill();
                break;
            case Ending::hostVanished:
                recorder.process().closeInput();
                recorder.process().closeOutput();
                EXPECT_EQ(recorder.process().wait(), 0) << name;
                break;
            case Ending::signalled:
                ::kill(recorder.process().pid(), endingSignal);
                EXPECT_EQ(recorder.process().wait(), 0) << name;
                break;
            case Ending::stalledThenSignalled:
            case Ending::stalledThenInputEnded: {
                if (ending == Ending::stalledThenSignalled)
                    ::kill(recorder.process().pid(), endingSignal);
                else
                    recorder.process().closeInput();
                const std::optional<int> status = recorder.process().waitFor(stalledEndingPatience);
                EXPECT_EQ(status, 0) << name << ": still running " << stalledEndingPatience.count()
                                     << " s after it was asked to end";
                if (!status)
                    recorder.kill(); // its recording is then recovered as a killed one
                break;
            }
            }
        }
        if (ending != Ending::killed) {
            // Finished, not cut: the capture closed its files and said so.
            std::ifstream manifest(root / sessionId / "session.json");
            const Json phase =
                parseJSONLine(std::string(std::istreambuf_iterator<char>(manifest), {}))
                    .at("phase");
            EXPECT_EQ(phase, "artifactsReady") << name << ": " << describeSession(root / sessionId);
        }
        const fs::path file = recoverInNewProcess(root, recording, sessionId, name);
        ASSERT_FALSE(file.empty()) << name;
        // A finished recording is not cut: it runs to when the host went.
        expectRecording(file, recording,
                        recorded - (ending == Ending::killed ? allowedLossSeconds : 1.0), name);
        if (hostStoppedReading(ending)) {
            // Nor is its sound, though nobody read the recorder while it was asked to end.
            const std::vector<float> audio = mediacheck::firstChannel(file);
            for (const auto& [frequency, amplitude] :
                 {std::pair{microphoneFrequency, microphoneAmplitude},
                  std::pair{systemFrequency, systemAmplitude}}) {
                EXPECT_GE(toneEndSeconds(audio, frequency, amplitude), recorded - 1.0)
                    << name << ": the " << frequency << " Hz tone";
            }
        }
    }

    // The host stops reading the recorder's output but goes on asking for snapshots, as a host
    // whose main thread hangs while its writes still go out, until the recorder, blocked on its
    // full output, takes no more of its input either.
    static void stopReading(Recorder& recorder, const std::string& name) {
        const std::size_t sent = recorder.process().writeUntilInputIsFull(
            commandLine(0, "session.snapshot"), std::chrono::milliseconds(2s));
        EXPECT_GT(sent, 0u) << name;
        // A pipe holds 64 KiB; the line that no longer fits may leave a few kilobytes free.
        EXPECT_GE(recorder.process().unreadOutputBytes(), 48u * 1024) << name;
    }

    // The moments at which a recorder holds nothing back.
    enum class QuietMoment {
        started, // its start was answered
        paused,  // a pause 1.5 s in was answered
        ended    // its display or camera went away 1.5 s in, and the source's end was reported
    };

    // A recording (by default of the screen with system audio and the microphone), killed
    // `after` the moment; a new process must list the session as finalizable and finalise it,
    // with the video and the tones reaching to within the loss allowed of what was recorded: up
    // to the kill, the pause or the source's end.
    void killAtQuietMomentAndRecover(QuietMoment moment, Clock::duration after,
                                     const std::string& name,
                                     Recording recording = Recording::screen) {
        const testing_support::TemporaryFolder folder{"quiet"};
        const fs::path root = folder.path() / "sessions";
        std::optional<testing_support::PreviewSocketListener> preview;
        std::string sessionId;
        Clock::time_point answeredAt, recordedUntil;
        {
            Recorder recorder(root, recording,
                              isCamera(recording) ? folder.path() / "camera-control" : fs::path());
            ASSERT_TRUE(recorder.started()) << name;
            const Started started = startRecording(recorder, recording, folder.path(), preview);
            sessionId = started.sessionId;
            answeredAt = started.answeredAt;
            ASSERT_FALSE(sessionId.empty()) << name;
            switch (moment) {
            case QuietMoment::started:
                std::this_thread::sleep_until(started.answeredAt + after);
                recordedUntil = Clock::now();
                break;
            case QuietMoment::paused: {
                std::this_thread::sleep_until(started.answeredAt + 1500ms);
                recordedUntil = Clock::now();
                ASSERT_TRUE(
                    recorder.ask("recording.pause", R"("sessionId":")" + sessionId + "\"").ok)
                    << name;
                std::this_thread::sleep_for(after);
                break;
            }
            case QuietMoment::ended:
                std::this_thread::sleep_until(started.answeredAt + 1500ms);
                recordedUntil = Clock::now();
                if (isCamera(recording)) {
                    // The camera is unplugged.
                    recorder.unplugCamera();
                } else {
                    // The display goes, as when an X server crashes; a new one takes its place
                    // for the runs that follow.
                    server.restart();
                }
                ASSERT_FALSE(recorder.waitForEvent("source.ended").is_null()) << name;
                std::this_thread::sleep_for(after);
                break;
            }
            recorder.kill();
        }
        if (moment == QuietMoment::ended && isCamera(recording)) {
            // What the camera gave is what its preview showed: a loaded machine may hold the
            // synthetic camera up before the unplug, or let it give frames after the moment
            // taken, neither of which is the recorder's to keep or lose. The two newest pictures
            // are not yet in the file (one is in the encoder, the other is held so that the
            // recording's end can make it last); they span a frame interval each, or the gap
            // before them when the loaded camera gave frames sparsely. The preview ends with the
            // process.
            ASSERT_TRUE(preview->waitForEnds(1, 60s)) << name;
            std::vector<std::uint64_t> frames;
            for (const auto& message : preview->waitForMessages(0))
                frames.push_back(message.timestampMicros);
            std::sort(frames.begin(), frames.end());
            ASSERT_GE(frames.size(), 3u) << name;
            recordedUntil = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                std::chrono::microseconds(frames[frames.size() - 3]) + cameraFrameInterval));
        }
        std::ifstream manifestFile(root / sessionId / "session.json");
        const Json manifest =
            parseJSONLine(std::string(std::istreambuf_iterator<char>(manifestFile), {}));
        ASSERT_TRUE(manifest.contains("videoStartTimeSeconds"))
            << name << ": " << describeSession(root / sessionId);
        // Paused or ended, everything recorded since the first frame is on disk. Right after the
        // start, the host's recording runs from the answer: a loaded machine's encoder may still
        // be working through the frames that came before it, as it is whenever the process
        // ends, and the answer waited only for the first.
        const double recorded =
            moment == QuietMoment::started
                ? std::chrono::duration<double>(recordedUntil - answeredAt).count()
                : monotonicSeconds(recordedUntil) -
                      manifest.at("videoStartTimeSeconds").get<double>();
        const double allowedLoss = moment == QuietMoment::started ? allowedLossAfterStartSeconds
                                                                  : allowedLossWhenHandedOffSeconds;

        const fs::path file = recoverInNewProcess(root, recording, sessionId, name);
        ASSERT_FALSE(file.empty()) << name;
        const std::string measured = name + ", " + std::to_string(recorded) + " s recorded";
        // Killed within the first half second, the sound may be too short to reach the frames
        // that reached the disk; past it, there is sound.
        const std::vector<std::string> streams = mediacheck::streams(file);
        EXPECT_EQ(streams.front(), "video:h264") << measured;
        if (recorded > allowedLoss) {
            EXPECT_EQ(streams, (std::vector<std::string>{"video:h264", "audio:aac"})) << measured;
        }
        EXPECT_EQ(mediacheck::runCapture("ffprobe -v error -show_frames -of compact " +
                                         mediacheck::quoted(file) + " 2>&1 >/dev/null"),
                  "")
            << measured;
        const double video = mediacheck::streamNumber(file, "v:0", "duration");
        EXPECT_GE(video, recorded - allowedLoss) << measured;
        // Each sound reaches as far as the video does, within the same loss: a sound server
        // that a loaded machine starts late holds nothing back, and the final file's sound ends
        // with its video.
        const std::vector<float> audio = mediacheck::firstChannel(file);
        std::vector<std::pair<double, double>> tones{{microphoneFrequency, microphoneAmplitude}};
        if (recording == Recording::screen)
            tones.emplace_back(systemFrequency, systemAmplitude);
        for (const auto& [frequency, amplitude] : tones) {
            EXPECT_GE(toneEndSeconds(audio, frequency, amplitude),
                      std::min(recorded, video) - allowedLoss)
                << measured << ": the " << frequency << " Hz tone";
        }
    }

    // `kills` recordings, each of the kinds in turn, each killed at a random moment from 2 to
    // 3.5 s after its start was answered, several at a time, and each recovered by a new process.
    void killAtRandomMoments(int kills, const std::vector<Recording>& recordings) {
        constexpr int workers = 4;
        const unsigned seed = std::random_device{}();
        std::mutex mutex;
        int next = 0;
        const auto work = [&] {
            for (;;) {
                int run = 0;
                double delay = 0;
                {
                    const std::lock_guard lock(mutex);
                    if (next == kills)
                        return;
                    run = next++;
                    std::mt19937 random(seed + static_cast<unsigned>(run));
                    delay = std::uniform_real_distribution<double>(2.0, 3.5)(random);
                }
                const Recording recording =
                    recordings[static_cast<std::size_t>(run) % recordings.size()];
                recordEndAndRecover(recording,
                                    std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(delay)),
                                    Ending::killed,
                                    "run " + std::to_string(run) + ", " +
                                        std::string(nameOf(recording)) + " (seed " +
                                        std::to_string(seed) + ", killed after " +
                                        std::to_string(delay) + " s)");
            }
        };
        std::vector<std::thread> threads;
        for (int index = 0; index < workers; ++index)
            threads.emplace_back(work);
        for (auto& thread : threads)
            thread.join();
    }
};

} // namespace
} // namespace wexi::end_to_end
