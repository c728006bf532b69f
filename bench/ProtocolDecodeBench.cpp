// Reading command lines: the typed decode (framing checks, nlohmann parse and the strict typed
// readers) beside a plain nlohmann parse of the same bytes. The typed decode should cost at most
// 1.5 times the plain parse.

#include "RecorderProtocol/RecorderCommand.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include <benchmark/benchmark.h>

namespace {

// The largest "recording.markup.apply" the protocol allows: 256 operations that together carry
// 8192 points (256 finished freehand actions of 32 points each).
std::string largestMarkupApplyLine() {
    nlohmann::json operations = nlohmann::json::array();
    for (int action = 0; action < 256; ++action) {
        nlohmann::json points = nlohmann::json::array();
        for (int point = 0; point < 32; ++point) {
            // The remainder keeps both coordinates within 0 to 65535, and the multipliers scatter
            // them so that the numbers differ in digits and length. Action 1, point 2 gives x =
            // 251 + 194 = 445 and y = 13 + 15838 = 15851; action 255, point 31 wraps from x =
            // 67012 to 1476.
            points.push_back({{"x", (action * 251 + point * 97) % 65536},
                              {"y", (action * 13 + point * 7919) % 65536}});
        }
        // Moving the points spares a copy and is sound because each pass of the outer loop
        // declares a new array.
        operations.push_back(
            {{"type", "completeAction"},
             {"action",
              {{"id", "stroke-" + std::to_string(action)},
               {"tool", "freehand"},
               {"style",
                {{"color", {{"red", 255}, {"green", action % 256}, {"blue", 0}, {"alpha", 255}}},
                 {"width", "medium"}}},
               {"points", std::move(points)},
               {"startedAt", 1000 + action},
               {"endedAt", 2000 + action}}}});
    }
    // dump() without an indent writes no line breaks, so the command stays one line.
    // nlohmann::json sorts its keys by default, so "baseRevision" comes first in the text, not
    // "kind".
    return nlohmann::json{{"kind", "command"},
                          {"protocolVersion", 2},
                          {"requestId", "request-4711"},
                          {"command", "recording.markup.apply"},
                          {"sessionId", "session_0123456789ABCDEF0123456789ABCDEF"},
                          {"batchId", "batch-99"},
                          {"baseRevision", 41},
                          {"nextRevision", 42},
                          {"operations", std::move(operations)}}
        .dump();
}

std::string typicalRecordingStartLine() {
    return R"({"kind":"command","protocolVersion":2,"requestId":"request-12","command":"recording.start","config":{"target":{"type":"display","sourceId":"source_display_0123456789ABCDEF0123456789ABCDEF"},"maxDurationSeconds":3600,"maxVideoHeight":1080,"microphoneDeviceId":"source_microphone_0123456789ABCDEF0123456789ABCDEF","includeMicrophone":true,"includeSystemAudio":true,"cursorHighlightEnabled":true,"clickEffectsEnabled":true,"cameraBubble":{"ownerProcessId":4242,"windowMarker":"wexi-camera-bubble"},"cursorOverlay":{"ownerProcessId":4242,"windowMarker":"wexi-cursor-overlay"},"markupOverlay":{"ownerProcessId":4242,"windowMarker":"wexi-markup-overlay"}}})";
}

// The line is built before the loop, outside the timing. Destroying the parsed value falls inside
// it, here as in typedDecode, so both figures carry the cost of freeing their result.
void plainParse(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        auto value = nlohmann::json::parse(line);
        benchmark::DoNotOptimize(value);
    }
    // After the loop iterations() is the full count, so 1000 passes over a 500-byte line report
    // 500000 bytes, from which the library works out a rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// Keeps the same loop shape as plainParse, so that the two times differ only by the work of
// decoding.
void typedDecode(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        auto command = wexi::RecorderCommand::decodeLine(line);
        benchmark::DoNotOptimize(command);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// The temporary string lives until plainParse returns. The library may call this function several
// times while it settles the iteration count, and each call builds the line again.
void BM_MarkupApply_PlainParse(benchmark::State& state) {
    plainParse(state, largestMarkupApplyLine());
}
void BM_MarkupApply_TypedDecode(benchmark::State& state) {
    typedDecode(state, largestMarkupApplyLine());
}
void BM_RecordingStart_PlainParse(benchmark::State& state) {
    plainParse(state, typicalRecordingStartLine());
}
void BM_RecordingStart_TypedDecode(benchmark::State& state) {
    typedDecode(state, typicalRecordingStartLine());
}

// Each pair shares one line and one unit, so the ratio can be read from neighbouring rows.
BENCHMARK(BM_MarkupApply_PlainParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarkupApply_TypedDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordingStart_PlainParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordingStart_TypedDecode)->Unit(benchmark::kMicrosecond);

} // namespace
