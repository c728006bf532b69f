// What the largest markup does to a screen recording, through the recorder program as a host
// drives it, on a 1920 x 1080 X server of the benchmark's own. One recording in four stretches:
//   quiet:    3 s without markup;
//   drawing:  6 scenes of 4 x 2048 points jumping across the screen, 1.5 s apart (the costliest
//             drawing a scene may hold);
//   batches:  4 batches of 256 full-scene replacements each (about 50 MB a command line);
//   cleared:  the scene cleared, then 10 s without markup.
// Reported: the longest gap between two frames of the final file within each stretch (the
// picture freezes for that long; frames come every 33 ms at 30 a second), and the program's
// resident memory at the end of the quiet stretch, its peak, and 10 s after the clear.
// Goals: no gap while scenes are drawn longer than the quiet stretch's own (frames keep their
// rate); memory after the clear within 10 % of before.
// On a shared 8-core machine: before drawing moved off the capture queue, gaps of 1.8 s while
// drawing, 1.7 s in the batches, and 197 MB -> 850 MB peak -> 850 MB after the clear; after it,
// gaps of 65 ms drawing, 150 ms in the batches (170 ms quiet), and 197 -> 805 -> 206 MB.

#include "EndToEnd/HeavyMarkup.hpp"
#include "EndToEnd/RecorderProcess.hpp"
#include "RecorderProtocol/JSONLine.hpp"
#include "Support/MediaTestSupport.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/X11TestSupport.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wexi::end_to_end::RecorderProcess;
using Clock = std::chrono::steady_clock;

std::string programPath() {
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Sources" /
            "WexiRecorderMac" / "wexi-recorder-macos")
        .string();
}

class Host {
public:
    explicit Host(RecorderProcess& process) : process_(process) {}

    // Sends a command without reading its result; false when the program is gone.
    bool send(const std::string& name, const std::string& fields = {}) {
        std::string line = R"({"kind":"command","protocolVersion":2,"requestId":"b)" +
                           std::to_string(++requests_) + R"(","command":")" + name + "\"";
        if (!fields.empty())
            line += "," + fields;
        return process_.writeLine(line + "}");
    }

    // The result of a command, or null (events before it are skipped).
    wexi::Json ask(const std::string& name, const std::string& fields = {}) {
        if (!send(name, fields))
            return {};
        return waitFor([](const wexi::Json& message) { return message.at("kind") == "result"; });
    }

    wexi::Json waitFor(const std::function<bool(const wexi::Json&)>& wanted) {
        for (;;) {
            const auto line = process_.readLine(120s);
            if (!line)
                return {};
            const wexi::Json message = wexi::parseJSONLine(*line);
            if (wanted(message))
                return message;
        }
    }

private:
    RecorderProcess& process_;
    int requests_ = 0;
};

struct Stretch {
    double from = 0;
    double to = 0;
};

// The longest gap in milliseconds between consecutive frames whose times lie in the stretch.
double longestGapMilliseconds(const std::vector<double>& times, const Stretch& stretch) {
    double longest = 0;
    for (std::size_t index = 1; index < times.size(); ++index) {
        if (times[index] > stretch.from && times[index - 1] < stretch.to)
            longest = std::max(longest, times[index] - times[index - 1]);
    }
    return longest * 1000;
}

double megabytes(std::optional<std::int64_t> bytes) {
    return bytes ? static_cast<double>(*bytes) / (1024.0 * 1024.0) : -1;
}

void BM_HeavyMarkupDuringARecording(benchmark::State& state) {
    wexi::testing::PrivateXServer screen{1920, 1080};
    const wexi::testing_support::TemporaryFolder root("bench");
    for (auto _ : state) {
        RecorderProcess process(
            programPath(), {"--stdio"},
            {{"WEXI_SESSION_ROOT", root.path().string()}, {"DISPLAY", screen.display()}});
        if (!process.readLine()) {
            state.SkipWithError("no hello");
            return;
        }
        Host host(process);
        const wexi::Json listed = host.ask("sources.list", R"("sourceType":"display")");
        if (listed.is_null() || !listed.at("ok").get<bool>()) {
            state.SkipWithError("no display listed");
            return;
        }
        const std::string token = listed.at("value").at("sources").at(0).at("sourceId");
        const wexi::Json started = host.ask(
            "recording.start", R"("config":{"target":{"type":"display","sourceId":")" + token +
                                   R"("},"includeMicrophone":false,)"
                                   R"("includeSystemAudio":false})");
        if (started.is_null() || !started.at("ok").get<bool>()) {
            state.SkipWithError("the recording did not start");
            return;
        }
        const Clock::time_point begun = Clock::now();
        const auto since = [&] {
            return std::chrono::duration<double>(Clock::now() - begun).count();
        };
        const std::string session =
            R"("sessionId":")" + started.at("value").at("sessionId").get<std::string>() + "\",";
        std::int64_t revision = 0;
        std::optional<std::int64_t> peak;
        const auto sample = [&] {
            const auto now = wexi::end_to_end::residentBytes(process.pid());
            if (now && (!peak || *now > *peak))
                peak = now;
            return now;
        };
        const auto apply = [&](const std::string& operations, std::int64_t nextRevision) {
            const wexi::Json applied = host.ask(
                "recording.markup.apply",
                session + wexi::end_to_end::markupBatchFields("b" + std::to_string(nextRevision),
                                                              revision, nextRevision, operations));
            if (!applied.is_null() && applied.at("ok").get<bool>())
                revision = nextRevision;
            sample();
        };

        std::this_thread::sleep_for(3s);
        const auto before = sample();
        const Stretch quiet{0, since()};

        for (std::uint32_t scene = 0; scene < 6; ++scene) {
            apply("[" +
                      wexi::end_to_end::replaceSceneOperation(
                          wexi::end_to_end::heavySceneActions(scene, {})) +
                      "]",
                  revision + 1);
            std::this_thread::sleep_for(1500ms);
        }
        const Stretch drawing{quiet.to, since()};

        for (std::uint32_t batch = 0; batch < 4; ++batch)
            apply(wexi::end_to_end::fullSceneReplacements(256, 1000 + batch * 256), revision + 1);
        const Stretch batches{drawing.to, since()};

        apply(R"([{"type":"replaceScene","actions":[]}])", revision + 1);
        for (int second = 0; second < 10; ++second) {
            std::this_thread::sleep_for(1s);
            sample();
        }
        const auto after = sample();
        const Stretch cleared{batches.to, since()};

        // The completion runs in the background and may be written before the stop's result,
        // which is not waited for: it would skip the completion.
        host.send("recording.stop", session.substr(0, session.size() - 1));
        const wexi::Json completed = host.waitFor([](const wexi::Json& message) {
            return message.at("kind") == "event" && message.at("event") == "recording.completed";
        });
        if (completed.is_null()) {
            state.SkipWithError("the recording was not completed");
            return;
        }
        std::vector<double> times;
        for (const auto& packet :
             wexi::testing::probePackets(completed.at("outputPath").get<std::string>(), "v:0")) {
            const auto& time = packet["pts_time"];
            times.push_back(time.is_string() ? std::stod(time.get<std::string>())
                                             : time.get<double>());
        }
        std::sort(times.begin(), times.end());
        state.counters["quiet_gap_ms"] = longestGapMilliseconds(times, quiet);
        state.counters["drawing_gap_ms"] = longestGapMilliseconds(times, drawing);
        state.counters["batches_gap_ms"] = longestGapMilliseconds(times, batches);
        state.counters["cleared_gap_ms"] = longestGapMilliseconds(times, cleared);
        state.counters["rss_before_MB"] = megabytes(before);
        state.counters["rss_peak_MB"] = megabytes(peak);
        state.counters["rss_after_MB"] = megabytes(after);
        process.closeInput();
        process.wait();
    }
}
BENCHMARK(BM_HeavyMarkupDuringARecording)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
