// Screen recordings with system audio and a microphone whose X server stops answering in the
// middle (its process is stopped, as a server that hangs): however the host then ends the
// recording, it is answered, and the recording keeps the picture up to the moment the server
// stopped and its sound, finalised by the stop or listed and finalised by a new process.

#include "RecordingRecovery.hpp"

namespace wexi::end_to_end {
namespace {

// A suite of its own: each file of this folder has its own copy of the recordings' world.
class StoppedXServerTest : public RecordingRecoveryTest {};

TEST_F(StoppedXServerTest, ARecordingKeepsWhatItCapturedAndItsSoundHoweverItEnds) {
    enum class HostEnding { stop, shutdown, endOfInput, terminated };
    struct Run {
        HostEnding ending;
        // Ended once the host heard that the screen is gone; else at once, while the screen
        // stream still waits on the server.
        bool afterTheSourceEnded;
        const char* name;
    };
    const Run runs[] = {
        {HostEnding::stop, true, "recording.stop after the source ended"},
        {HostEnding::stop, false, "recording.stop at once"},
        {HostEnding::shutdown, false, "application.shutdown at once"},
        {HostEnding::endOfInput, true, "the end of input after the source ended"},
        {HostEnding::terminated, false, "SIGTERM at once"},
    };
    // What the picture may lack at its end: the frame the server was reading when it stopped.
    constexpr double allowedLoss = 0.5;
    for (const auto& [ending, afterTheSourceEnded, name] : runs) {
        const testing_support::TemporaryFolder folder{"stopped-display"};
        const fs::path root = folder.path() / "sessions";
        std::optional<testing_support::PreviewSocketListener> preview;
        std::string sessionId;
        // From the first frame to the moment the server stopped, in seconds.
        double recorded = 0;
        fs::path file;
        {
            Recorder recorder(root, Recording::screen);
            ASSERT_TRUE(recorder.started()) << name;
            const Started started =
                startRecording(recorder, Recording::screen, folder.path(), preview);
            sessionId = started.sessionId;
            ASSERT_FALSE(sessionId.empty()) << name;
            std::this_thread::sleep_until(started.answeredAt + 2s);
            const Clock::time_point stoppedAt = Clock::now();
            server.suspend();
            std::ifstream manifestFile(root / sessionId / "session.json");
            const Json manifest =
                parseJSONLine(std::string(std::istreambuf_iterator<char>(manifestFile), {}));
            ASSERT_TRUE(manifest.contains("videoStartTimeSeconds")) << name;
            recorded =
                monotonicSeconds(stoppedAt) - manifest.at("videoStartTimeSeconds").get<double>();
            if (afterTheSourceEnded) {
                // The host hears that the screen is gone, and what needs the display fails and
                // says why while the rest is answered.
                ASSERT_FALSE(recorder.waitForEvent("source.ended").is_null()) << name;
                const RecorderResult listed =
                    recorder.ask("sources.list", R"("sourceType":"window")");
                ASSERT_TRUE(listed.error) << name << ": sources.list was not answered";
                EXPECT_NE(listed.error->diagnostic.value_or("").find("did not answer"),
                          std::string::npos)
                    << name << ": " << listed.error->diagnostic.value_or("");
                EXPECT_TRUE(recorder.ask("session.snapshot").ok) << name;
            }
            switch (ending) {
            case HostEnding::stop: {
                // A failed listing reports the recording failed, yet its capture goes on: only
                // what follows the stop ends it.
                recorder.forgetEvents();
                EXPECT_TRUE(
                    recorder.ask("recording.stop", R"("sessionId":")" + sessionId + "\"").ok)
                    << name;
                const Json ended = recorder.waitForEvent(
                    std::vector<std::string>{"recording.completed", "recording.failed"});
                ASSERT_FALSE(ended.is_null()) << name << ": the recording did not end";
                ASSERT_EQ(ended.at("event"), "recording.completed") << name << ": " << ended.dump();
                file = ended.at("outputPath").get<std::string>();
                break;
            }
            case HostEnding::shutdown:
                EXPECT_TRUE(recorder.ask("application.shutdown").ok) << name;
                break;
            case HostEnding::endOfInput:
                recorder.process().closeInput();
                break;
            case HostEnding::terminated:
                ::kill(recorder.process().pid(), SIGTERM);
                break;
            }
            if (ending != HostEnding::stop) {
                const std::optional<int> status = recorder.process().waitFor(60s);
                ASSERT_TRUE(status) << name << ": the recorder did not end";
                EXPECT_EQ(*status, 0) << name;
            }
        }
        // The recovery of a new process needs no display: the server is still stopped.
        if (ending != HostEnding::stop)
            file = recoverInNewProcess(root, Recording::screen, sessionId, name);
        server.resume();
        ASSERT_FALSE(file.empty()) << name;

        const std::string measured = std::string(name) + ", " + std::to_string(recorded) +
                                     " s recorded before the server stopped";
        expectRecording(file, Recording::screen, recorded - allowedLoss, measured);
        // The sound reaches as far as the picture does.
        const double video = mediacheck::streamNumber(file, "v:0", "duration");
        const std::vector<float> audio = mediacheck::firstChannel(file);
        for (const auto& [frequency, amplitude] :
             {std::pair{systemFrequency, systemAmplitude},
              std::pair{microphoneFrequency, microphoneAmplitude}}) {
            EXPECT_GE(toneEndSeconds(audio, frequency, amplitude),
                      std::min(recorded, video) - allowedLoss)
                << measured << ": the " << frequency << " Hz tone";
        }
    }
}

} // namespace
} // namespace wexi::end_to_end
