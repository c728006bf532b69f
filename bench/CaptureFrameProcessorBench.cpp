// 1920x1080 screen frames at 30 a second, in real time, through the frame processor with the CPU
// compositor into a real MP4 writer, while the host draws: a batch every 100 ms extends the
// stroke in progress (a new stroke every second). Beside it, in the same run, the same frames
// under a still drawing (composited, drawn once) and under none (written straight through).
//
// Counters: frames offered, frames dropped (by the processor while a composition is in flight,
// or refused by the writer; also those of the first second alone, where a cold start shows),
// and for the busy scene the time from a batch's result on the capture queue to the append of
// the first frame that shows it, in frame intervals (the goal: no drops on an idle machine, at
// most two frame intervals).
//
//   build/bench/bench_CaptureFrameProcessorBench --benchmark_counters_tabular=true
#include "Platform/Base/MonotonicClock.hpp"
#include "RecorderMacCore/Markup/CaptureFrameProcessor.hpp"
#include "RecorderMacCore/Markup/VideoFrameCompositor.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"
#include "Support/TemporaryFolder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

using namespace wexi;
using Clock = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int frameCount = 300;
constexpr auto frameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
constexpr int framesPerBatch = 3;
constexpr int batchesPerStroke = 10;

enum class Scene { busy, still, empty };

// A few screen-like pictures (a gradient, bands of "text", a moving pointer), reused in turn.
const std::vector<std::shared_ptr<const PixelBuffer>>& pictures() {
    static const auto all = [] {
        std::vector<std::shared_ptr<const PixelBuffer>> made;
        for (int k = 0; k < 8; ++k) {
            auto picture = PixelBuffer::make(PixelFormat::bgra, width, height);
            for (int y = 0; y < height; ++y) {
                std::uint8_t* row =
                    picture->plane(0) + static_cast<std::ptrdiff_t>(y) * picture->stride(0);
                const bool textRow = (y / 18) % 3 == 1;
                for (int x = 0; x < width; ++x) {
                    const bool ink = textRow && ((x * 7 + y * 3 + k) % 11) < 3;
                    row[4 * x] = ink ? 30 : static_cast<std::uint8_t>(200 + x / 40);
                    row[4 * x + 1] = ink ? 30 : static_cast<std::uint8_t>(210 + y / 60);
                    row[4 * x + 2] = ink ? 30 : 220;
                    row[4 * x + 3] = 255;
                }
            }
            for (int y = 300 + k * 20; y < 330 + k * 20; ++y)
                for (int x = 500 + k * 60; x < 520 + k * 60; ++x)
                    std::fill_n(picture->plane(0) +
                                    static_cast<std::ptrdiff_t>(y) * picture->stride(0) + 4 * x,
                                3, 0);
            made.push_back(std::move(picture));
        }
        return made;
    }();
    return all;
}

MarkupPoint wander(int step) {
    // A loop over most of the screen, so every stroke crosses a lot of picture.
    const double angle = step * 0.07;
    const double x = 0.5 + 0.4 * std::cos(angle) * std::sin(angle * 0.31 + 1);
    const double y = 0.5 + 0.4 * std::sin(angle * 1.3);
    return MarkupPoint(static_cast<std::int64_t>(x * 65535), static_cast<std::int64_t>(y * 65535));
}

const MarkupStyle style(MarkupColor(230, 30, 40, 255), MarkupWidthPreset::medium);

// The batch with index `index` of a host that draws continuously.
MarkupBatch drawingBatch(int index, std::int64_t revision) {
    const int stroke = index / batchesPerStroke;
    const std::string id = "stroke-" + std::to_string(stroke);
    std::vector<MarkupOperation> operations;
    std::vector<MarkupPoint> points;
    for (int p = 0; p < 6; ++p)
        points.push_back(wander(index * 6 + p));
    if (index % batchesPerStroke == 0) {
        if (stroke > 0)
            operations.push_back(MarkupOperation::EndAction{
                "stroke-" + std::to_string(stroke - 1), std::nullopt, std::nullopt, std::nullopt});
        operations.push_back(
            MarkupOperation::BeginAction{id, "freehand", style, points.front(), std::nullopt});
    } else {
        operations.push_back(MarkupOperation::AppendPoints{id, points});
    }
    return MarkupBatch{"batch-" + std::to_string(index), revision, revision + 1,
                       std::move(operations)};
}

MarkupBatch stillBatch() {
    std::vector<MarkupPoint> points;
    for (int p = 0; p < 120; ++p)
        points.push_back(wander(p));
    return MarkupBatch{"still",
                       0,
                       1,
                       {MarkupOperation::CompleteAction{MarkupAction::Freehand{
                           "still", style, points, std::nullopt, std::nullopt}}}};
}

struct SessionFigures {
    int offered = 0;
    int skippedTicks = 0;
    int droppedInFirstSecond = 0;
    std::int64_t processorDrops = 0;
    std::int64_t writerRefusals = 0;
    std::int64_t appended = 0;
    std::vector<double> visibilityIntervals;
    std::int64_t fallbacks = 0;
    std::int64_t poolExhaustions = 0;
    double meanCompositionMilliseconds = 0;
    double worstCompositionMilliseconds = 0;
    double worstDrawingMilliseconds = 0;
    double worstBlendMilliseconds = 0;
};

SessionFigures record(Scene scene) {
    const wexi::testing_support::TemporaryFolder scratch("frame-processor-bench");
    const std::filesystem::path& directory = scratch.path();
    const auto queue = std::make_shared<SerialQueue>("bench.capture");
    const auto metrics = std::make_shared<MarkupRuntimeMetrics>();
    auto processor = CaptureFrameProcessor::create(
        std::make_shared<VideoFrameCompositor>(3, metrics), metrics, systemMonotonicClock(),
        MarkupRuntimeMetricsExporter(std::nullopt));
    MP4Writer writer(directory / "raw-video.mp4", PixelSize{width, height});
    // As the screen controller does when it installs a recording.
    queue->sync([&] { processor->warmUp(width, height, queue); });

    // Capture queue only.
    struct BatchResult {
        std::int64_t revision;
        std::uint64_t at;
    };
    std::vector<BatchResult> results;
    struct Append {
        std::uint64_t at;
        std::optional<std::int64_t> visibleRevision;
        MediaTime presentationTime;
    };
    std::vector<Append> appends;
    std::int64_t revision = 0;

    const auto appendSample = [&](const VideoFrame& frame,
                                  std::optional<std::int64_t> visibleRevision) {
        const MP4WriterAppendOutcome outcome = writer.appendVideo(frame);
        if (outcome.kind() == MP4WriterAppendOutcome::Kind::appended)
            appends.push_back(
                Append{monotonicNowNanoseconds(), visibleRevision, frame.presentationTime});
        return outcome;
    };
    if (scene == Scene::still)
        queue->sync([&] { revision = processor->apply(stillBatch()); });

    pictures();
    const auto start = Clock::now();
    queue->sync([&] {
        writer.start(MediaTime::nanoseconds(static_cast<std::int64_t>(monotonicNowNanoseconds())));
    });
    SessionFigures figures;
    int batchesSent = 0;
    std::vector<MediaTime> offeredTimes;
    for (int index = 0; index < frameCount; ++index) {
        const auto due = start + index * frameInterval;
        std::this_thread::sleep_until(due);
        // As a screen stream does, a tick missed by more than half an interval is skipped
        // rather than made up with a frame right behind the previous one.
        if (Clock::now() - due > frameInterval / 2) {
            ++figures.skippedTicks;
            continue;
        }
        VideoFrame frame;
        frame.pixels = pictures()[static_cast<std::size_t>(index) % pictures().size()];
        frame.presentationTime =
            MediaTime::nanoseconds(static_cast<std::int64_t>(monotonicNowNanoseconds()));
        frame.duration = MediaTime::make(1, 30);
        queue->async([&, frame] {
            processor->append(
                frame, appendSample, [] {}, queue);
        });
        ++figures.offered;
        offeredTimes.push_back(frame.presentationTime);
        // Every 100 ms of ticks, also when a tick was skipped.
        if (scene == Scene::busy && index / framesPerBatch >= batchesSent) {
            queue->async([&, batchIndex = batchesSent] {
                revision = processor->apply(drawingBatch(batchIndex, revision));
                results.push_back(BatchResult{revision, monotonicNowNanoseconds()});
            });
            ++batchesSent;
        }
    }
    std::promise<void> drained;
    queue->async([&] { processor->addDrainWaiter([&] { drained.set_value(); }); });
    drained.get_future().wait();
    queue->sync([&] {
        const auto snapshot = metrics->snapshot();
        figures.processorDrops = snapshot.inFlightDropCount;
        figures.writerRefusals = snapshot.writerBackpressureCount + snapshot.writerFailureCount;
        figures.appended = snapshot.writerAppendedCount;
        figures.fallbacks = snapshot.fallbackCount;
        figures.poolExhaustions = snapshot.pixelBufferPoolExhaustionCount;
        if (snapshot.compositionCompletionCount > 0) {
            figures.meanCompositionMilliseconds =
                static_cast<double>(snapshot.compositionTotalDurationNanoseconds) /
                static_cast<double>(snapshot.compositionCompletionCount) / 1e6;
        }
        figures.worstCompositionMilliseconds =
            static_cast<double>(snapshot.worstCompositionTotalDurationNanoseconds) / 1e6;
        figures.worstDrawingMilliseconds =
            static_cast<double>(snapshot.worstCompositionScenePreparationDurationNanoseconds) / 1e6;
        figures.worstBlendMilliseconds =
            static_cast<double>(snapshot.worstCompositionGPUWaitDurationNanoseconds) / 1e6;
        // Frames lost while the recording starts, apart from what a loaded machine loses later.
        const std::size_t firstSecond = std::min<std::size_t>(offeredTimes.size(), 30);
        for (std::size_t i = 0; i < firstSecond; ++i) {
            const bool appended = std::any_of(appends.begin(), appends.end(), [&](const Append& a) {
                return a.presentationTime == offeredTimes[i];
            });
            figures.droppedInFirstSecond += appended ? 0 : 1;
        }
        for (const BatchResult& result : results) {
            for (const Append& append : appends) {
                if (append.at >= result.at && append.visibleRevision &&
                    *append.visibleRevision >= result.revision) {
                    figures.visibilityIntervals.push_back(
                        static_cast<double>(append.at - result.at) /
                        static_cast<double>(frameInterval.count()));
                    break;
                }
            }
        }
    });
    writer.finish();
    return figures;
}

void reportSession(benchmark::State& state, Scene scene) {
    SessionFigures figures;
    for (auto _ : state) {
        const auto began = Clock::now();
        figures = record(scene);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
    const double dropped = static_cast<double>(figures.processorDrops + figures.writerRefusals);
    state.counters["offered"] = figures.offered;
    state.counters["skippedTicks"] = figures.skippedTicks;
    state.counters["dropped"] = dropped;
    state.counters["droppedRatio"] = dropped / figures.offered;
    state.counters["droppedInFirstSecond"] = figures.droppedInFirstSecond;
    state.counters["processorDrops"] = static_cast<double>(figures.processorDrops);
    state.counters["writerRefusals"] = static_cast<double>(figures.writerRefusals);
    state.counters["fallbacks"] = static_cast<double>(figures.fallbacks);
    state.counters["poolExhaustions"] = static_cast<double>(figures.poolExhaustions);
    state.counters["compositionMeanMs"] = figures.meanCompositionMilliseconds;
    // The parts of the slowest attempt: drawing the scene on the capture queue, and the blend.
    state.counters["worstCompositionMs"] = figures.worstCompositionMilliseconds;
    state.counters["worstOfItDrawingMs"] = figures.worstDrawingMilliseconds;
    state.counters["worstOfItBlendMs"] = figures.worstBlendMilliseconds;
    if (!figures.visibilityIntervals.empty()) {
        std::vector<double> sorted = figures.visibilityIntervals;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (const double value : sorted)
            sum += value;
        state.counters["batches"] = static_cast<double>(sorted.size());
        state.counters["showsAfterMeanIntervals"] = sum / static_cast<double>(sorted.size());
        state.counters["showsAfterP95Intervals"] =
            sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
        state.counters["showsAfterMaxIntervals"] = sorted.back();
    }
}

void BM_BusyScene(benchmark::State& state) {
    reportSession(state, Scene::busy);
}
void BM_StillScene(benchmark::State& state) {
    reportSession(state, Scene::still);
}
void BM_EmptyScene(benchmark::State& state) {
    reportSession(state, Scene::empty);
}

BENCHMARK(BM_BusyScene)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_StillScene)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EmptyScene)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
