// How quickly the recorder program answers "sources.list", through its standard streams as the
// host asks, on an X server and a sound server of the benchmark's own: 50 windows of another
// application over a 1920 x 1080 screen, 10 microphones, and for cameras the test build's
// synthetic camera with its seven formats. The peer is the round trip of "session.snapshot" on
// the same program in the same run, the floor of any command. Goal: under 20 ms a listing.

#include "EndToEnd/RecorderProcess.hpp"
#include "Pulse/PulseTestSupport.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/X11TestSupport.hpp"

#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using wexi::end_to_end::RecorderProcess;

constexpr int windowCount = 50;
constexpr int microphoneCount = 10;

std::string programPath(const std::string& suffix = {}) {
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Sources" /
            "WexiRecorderMac" / ("wexi-recorder-macos" + suffix))
        .string();
}

std::vector<std::string> microphoneModules() {
    std::vector<std::string> modules;
    for (int index = 0; index < microphoneCount; ++index) {
        modules.push_back("module-null-source source_name=bench_mic_" + std::to_string(index) +
                          " description=Microphone_" + std::to_string(index));
    }
    return modules;
}

// The servers, the other application's windows and the two programs, made once for every
// benchmark of the run.
struct Scene {
    wexi::testing::PrivateXServer screen{1920, 1080};
    wexi::pulse_test::PrivatePulseServer sound{microphoneModules()};
    wexi::testing::WindowHelper other{screen.display()};
    const wexi::testing_support::TemporaryFolder scratch{"bench"};
    const std::string root = scratch.path().string();
    std::unique_ptr<RecorderProcess> product;
    std::unique_ptr<RecorderProcess> synthetic;

    Scene() {
        for (int index = 0; index < windowCount; ++index) {
            other.create({(index % 10) * 180, (index / 10) * 200, 320, 240},
                         0x101010u * static_cast<std::uint32_t>(index % 16),
                         "Document " + std::to_string(index), true, false, "BenchApp");
        }
        const std::map<std::string, std::optional<std::string>> environment = {
            {"WEXI_SESSION_ROOT", root},
            {"DISPLAY", screen.display()},
            {"PULSE_SERVER", sound.name()}};
        product = std::make_unique<RecorderProcess>(
            programPath(), std::vector<std::string>{"--stdio"}, environment);
        synthetic = std::make_unique<RecorderProcess>(
            programPath("-synthetic-camera"), std::vector<std::string>{"--stdio"}, environment);
        if (!product->readLine() || !synthetic->readLine()) {
            throw std::runtime_error("no hello");
        }
    }
    ~Scene() {
        for (auto* process : {product.get(), synthetic.get()}) {
            process->closeInput();
            process->wait();
        }
    }
};

Scene& scene() {
    static Scene instance;
    return instance;
}

std::string commandLine(std::string_view name, std::string_view extra, std::int64_t index) {
    return R"({"kind":"command","protocolVersion":2,"requestId":"b)" + std::to_string(index) +
           R"(","command":")" + std::string(name) + "\"" +
           (extra.empty() ? std::string() : "," + std::string(extra)) + "}\n";
}

void roundTrip(benchmark::State& state, RecorderProcess& process, std::string_view name,
               std::string_view extra, std::size_t expectedSources) {
    std::int64_t index = 0;
    // Once outside the timing: the answer must hold what the scene holds.
    process.write(commandLine(name, extra, ++index));
    const auto first = process.readLine();
    if (!first || first->find(R"("ok":true)") == std::string::npos) {
        state.SkipWithError(("no answer: " + first.value_or("")).c_str());
        return;
    }
    if (expectedSources > 0) {
        std::size_t sources = 0;
        for (std::size_t at = first->find(R"("sourceId")"); at != std::string::npos;
             at = first->find(R"("sourceId")", at + 1)) {
            ++sources;
        }
        if (sources != expectedSources) {
            state.SkipWithError(("listed " + std::to_string(sources)).c_str());
            return;
        }
    }
    for (auto _ : state) {
        if (!process.write(commandLine(name, extra, ++index)) || !process.readLine()) {
            state.SkipWithError("no result");
            break;
        }
    }
}

void BM_Snapshot(benchmark::State& state) {
    roundTrip(state, *scene().product, "session.snapshot", {}, 0);
}
void BM_ListDisplays(benchmark::State& state) {
    roundTrip(state, *scene().product, "sources.list", R"("sourceType":"display")", 1);
}
void BM_ListWindows(benchmark::State& state) {
    roundTrip(state, *scene().product, "sources.list", R"("sourceType":"window")", windowCount);
}
void BM_ListMicrophones(benchmark::State& state) {
    roundTrip(state, *scene().product, "sources.list", R"("sourceType":"microphone")",
              microphoneCount);
}
void BM_ListCameras(benchmark::State& state) {
    roundTrip(state, *scene().synthetic, "sources.list", R"("sourceType":"camera")", 1);
}

BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListDisplays)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ListWindows)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ListMicrophones)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ListCameras)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
