// How quickly the recorder program answers its host: from exec to the hello line, and the round
// trip of a command that asks the system ("permissions.get") and of one that only reads the
// service ("session.snapshot"). Goals on a development machine: hello within 20 ms, a snapshot
// round trip well under 1 ms (medians).

#include "EndToEnd/RecorderProcess.hpp"
#include "Support/TemporaryFolder.hpp"

#include <filesystem>

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using wexi::end_to_end::RecorderProcess;

// The program lies beside this benchmark's build folder.
std::string programPath() {
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Sources" /
            "WexiRecorderMac" / "wexi-recorder-macos")
        .string();
}

std::map<std::string, std::optional<std::string>> sessionEnvironment() {
    static const wexi::testing_support::TemporaryFolder root("bench");
    return {{"WEXI_SESSION_ROOT", root.path().string()}};
}

std::string commandLine(std::string_view name, std::int64_t index) {
    return R"({"kind":"command","protocolVersion":2,"requestId":"b)" + std::to_string(index) +
           R"(","command":")" + std::string(name) + "\"}\n";
}

void BM_ExecToHello(benchmark::State& state) {
    const std::string program = programPath();
    const auto environment = sessionEnvironment();
    for (auto _ : state) {
        RecorderProcess process(program, {"--stdio"}, environment);
        const auto hello = process.readLine();
        state.PauseTiming();
        if (!hello) {
            state.SkipWithError("no hello");
            break;
        }
        process.closeInput();
        process.wait();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ExecToHello)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void roundTrip(benchmark::State& state, std::string_view name) {
    RecorderProcess process(programPath(), {"--stdio"}, sessionEnvironment());
    if (!process.readLine()) {
        state.SkipWithError("no hello");
        return;
    }
    std::int64_t index = 0;
    for (auto _ : state) {
        if (!process.write(commandLine(name, ++index)) || !process.readLine()) {
            state.SkipWithError("no result");
            break;
        }
    }
    process.closeInput();
    process.wait();
}

void BM_PermissionsGetRoundTrip(benchmark::State& state) {
    roundTrip(state, "permissions.get");
}
BENCHMARK(BM_PermissionsGetRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_SnapshotRoundTrip(benchmark::State& state) {
    roundTrip(state, "session.snapshot");
}
BENCHMARK(BM_SnapshotRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
