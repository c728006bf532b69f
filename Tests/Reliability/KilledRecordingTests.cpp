// Screen recordings with system audio and a microphone whose recorder process is killed
// (SIGKILL) at a random moment, each recovered by a new process on the same session root; and
// a recording whose host goes without a word. The recorder is driven as a host drives it.

#include "EndToEnd/RecorderProcess.hpp"
#include "Finalization/helpers/MediaCheck.hpp"
#include "Pulse/PulseTestSupport.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "RecorderProtocol/RecorderResult.hpp"
#include "Support/TemporaryFolder.hpp"
#include "X11/X11TestSupport.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>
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

std::string commandLine(int id, std::string_view name, std::string_view extra = {}) {
    std::string line = R"({"kind":"command","protocolVersion":2,"requestId":"r)" +
                       std::to_string(id) + R"(","command":")" + std::string(name) + "\"";
    if (!extra.empty())
        line += "," + std::string(extra);
    return line + "}";
}

// One recorder process on a given session root, driven line by line.
class Recorder {
public:
    explicit Recorder(const fs::path& root)
        : process_({"--stdio"}, {{"WEXI_SESSION_ROOT", root.string()}}) {
        hello_ = process_.readLine(60s).has_value();
    }

    bool started() const { return hello_; }
    RecorderProcess& process() { return process_; }

    // The result of one command; events before it are kept.
    RecorderResult ask(std::string_view name, std::string_view extra = {}) {
        const int id = ++requests_;
        if (!process_.writeLine(commandLine(id, name, extra)))
            return {};
        for (;;) {
            const auto line = process_.readLine(60s);
            if (!line)
                return {};
            const Json message = parseJSONLine(*line);
            if (message.at("kind") == "result")
                return RecorderResult::decode(message);
            events_.push_back(message);
        }
    }

    Json waitForEvent(const std::string& name) {
        for (const Json& event : events_) {
            if (event.at("event") == name)
                return event;
        }
        for (;;) {
            const auto line = process_.readLine(120s);
            if (!line)
                return Json();
            const Json message = parseJSONLine(*line);
            events_.push_back(message);
            if (message.at("kind") == "event" && message.at("event") == name)
                return message;
        }
    }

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

private:
    RecorderProcess process_;
    bool hello_ = false;
    int requests_ = 0;
    std::vector<Json> events_;
};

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
        ::unsetenv("PULSE_SERVER");
    }

    // Starts a display recording with system audio and the test microphone; its session id.
    std::string startRecording(Recorder& recorder) {
        const std::string display = recorder.sourceId("display");
        const std::string device = recorder.sourceId("microphone", microphone->sourceName());
        if (display.empty() || device.empty())
            return {};
        const RecorderResult started = recorder.ask(
            "recording.start", R"("config":{"target":{"type":"display","sourceId":")" + display +
                                   R"("},"includeMicrophone":true,"includeSystemAudio":true,)" +
                                   R"("microphoneDeviceId":")" + device + R"("})");
        if (!started.ok)
            return {};
        return *started.value->object()->at("sessionId").string();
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

    // Finalises the session in that process; the final file, or empty.
    static fs::path retry(Recorder& recorder, const std::string& sessionId) {
        if (!recorder.ask("recording.retry-finalization", R"("sessionId":")" + sessionId + "\"").ok)
            return {};
        const Json completed = recorder.waitForEvent("recording.completed");
        return completed.is_null() ? fs::path()
                                   : fs::path(completed.at("outputPath").get<std::string>());
    }

    // Both tones sound at their level, every frame decodes, and the video lasts at least
    // `atLeastSeconds`. Failures name the run.
    static void expectRecording(const fs::path& file, double atLeastSeconds,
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
        // Each tone at its level where the side files kept sound: the median of five 40 ms
        // stretches (a tone player late on a busy machine leaves gaps), at the best place.
        for (const auto& [frequency, amplitude] :
             {std::pair{systemFrequency, systemAmplitude},
              std::pair{microphoneFrequency, microphoneAmplitude}}) {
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
};

// A hundred recordings, each killed at a random moment from 2 to 3.5 s after its start was
// answered, several at a time; a new process lists every one of them as finalizable, and its
// retry makes a final file whose video reaches to within 2.5 s of the kill, with both tones.
TEST_F(RecordingRecoveryTest, RecordingsKilledAtRandomMomentsAreListedAndFinalisedByANewProcess) {
    constexpr int kills = 100;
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
            const std::string name = "run " + std::to_string(run) + " (seed " +
                                     std::to_string(seed) + ", killed after " +
                                     std::to_string(delay) + " s)";
            const testing_support::TemporaryFolder folder{"killed"};
            const fs::path root = folder.path() / "sessions";
            std::string sessionId;
            double recorded = 0;
            {
                Recorder recorder(root);
                ASSERT_TRUE(recorder.started()) << name;
                sessionId = startRecording(recorder);
                ASSERT_FALSE(sessionId.empty()) << name;
                const auto started = Clock::now();
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                recorder.kill();
                recorded = std::chrono::duration<double>(Clock::now() - started).count();
            }
            Recorder successor(root);
            ASSERT_TRUE(successor.started()) << name;
            EXPECT_EQ(listed(successor), (std::vector<std::pair<std::string, std::string>>{
                                             {sessionId, "finalizable"}}))
                << name << ": " << describeSession(root / sessionId);
            const fs::path file = retry(successor, sessionId);
            ASSERT_FALSE(file.empty()) << name;
            expectRecording(file, recorded - allowedLossSeconds, name);
        }
    };
    std::vector<std::thread> threads;
    for (int index = 0; index < workers; ++index)
        threads.emplace_back(work);
    for (auto& thread : threads)
        thread.join();
}

// The host dies without a word: its ends of the pipes close. The recorder finishes the
// recording unfinalised and exits; a new process lists it and finalises it whole.
TEST_F(RecordingRecoveryTest, ARecordingWhoseHostVanishesIsFinishedAndListed) {
    const testing_support::TemporaryFolder folder{"vanished"};
    const fs::path root = folder.path() / "sessions";
    std::string sessionId;
    double recorded = 0;
    {
        Recorder recorder(root);
        ASSERT_TRUE(recorder.started());
        sessionId = startRecording(recorder);
        ASSERT_FALSE(sessionId.empty());
        const auto started = Clock::now();
        std::this_thread::sleep_for(2s);
        recorder.process().closeInput();
        recorder.process().closeOutput();
        EXPECT_EQ(recorder.process().wait(), 0);
        recorded = std::chrono::duration<double>(Clock::now() - started).count();
    }
    Recorder successor(root);
    ASSERT_TRUE(successor.started());
    EXPECT_EQ(listed(successor),
              (std::vector<std::pair<std::string, std::string>>{{sessionId, "finalizable"}}));
    const fs::path file = retry(successor, sessionId);
    ASSERT_FALSE(file.empty());
    // Finished, not cut: the recording runs to when the host went.
    expectRecording(file, recorded - 1.0, "vanished host");
}

} // namespace
} // namespace wexi::end_to_end
