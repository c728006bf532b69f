// Applying markup batches over a long recording: the scene's undo history keeps growing, and
// every batch first takes a working copy of the scene. With the history shared between the
// scene and its copy, the time a batch takes stays flat from 100 to 10,000 batches; the peer
// below copies the whole scene, history included, for every batch, as a plain value would, and
// grows with the history.
//
// Workload: strokes of 256 points completed one a batch until the scene holds its 8192 points
// (the limit), then a batch that clears it and starts again, a cycle of 33 batches; every batch
// adds to the undo history. Compare "per_batch" across counts, and of MarkupScene and
// NaiveCopyScene at the same count. The peer stops at 3,000 batches: it copies the history
// for every batch, so 10,000 would take minutes.

#include "RecorderMacCore/Markup/MarkupScene.hpp"

#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace wexi;

constexpr std::size_t pointsPerStroke = 256;
constexpr std::size_t strokesInFullScene = 8192 / pointsPerStroke;

MarkupAction stroke(std::int64_t number) {
    std::vector<MarkupPoint> points;
    for (std::size_t index = 0; index < pointsPerStroke; ++index) {
        points.emplace_back((number * 251 + static_cast<std::int64_t>(index) * 97) % 65536,
                            (number * 13 + static_cast<std::int64_t>(index) * 7919) % 65536);
    }
    return MarkupAction::Freehand{
        "stroke-" + std::to_string(number),
        MarkupStyle(MarkupColor(255, 0, 0, 255), MarkupWidthPreset::medium), std::move(points),
        1000, 2000};
}

// The batches of the workload, built before timing.
std::vector<MarkupBatch> workload(std::size_t batchCount) {
    std::vector<MarkupBatch> batches;
    std::size_t actions = 0;
    for (std::size_t index = 0; index < batchCount; ++index) {
        const auto revision = static_cast<std::int64_t>(index);
        MarkupBatch batch{"batch-" + std::to_string(index), revision, revision + 1, {}};
        if (actions == strokesInFullScene) {
            batch.operations.emplace_back(MarkupOperation::Clear{});
            actions = 0;
        } else {
            batch.operations.emplace_back(
                MarkupOperation::CompleteAction{stroke(static_cast<std::int64_t>(index))});
            ++actions;
        }
        batches.push_back(std::move(batch));
    }
    return batches;
}

// The peer: the same rules for the two operations of the workload, on a scene that is copied
// whole, history included, for each batch.
struct NaiveCopyScene {
    MarkupSceneSnapshot snapshot;
    std::vector<std::variant<MarkupAction, std::vector<MarkupAction>>> undoHistory;
    std::string lastBatchId;

    std::int64_t apply(const MarkupBatch& batch) {
        if (batch.batchId == lastBatchId) {
            return snapshot.revision;
        }
        if (batch.baseRevision != snapshot.revision || batch.baseRevision >= batch.nextRevision) {
            throw MarkupSceneError(MarkupSceneError::Kind::revisionConflict);
        }
        NaiveCopyScene working = *this;
        for (const MarkupOperation& operation : batch.operations) {
            if (const auto* complete = operation.as<MarkupOperation::CompleteAction>()) {
                working.snapshot.actions.push_back(complete->action);
                working.undoHistory.emplace_back(complete->action);
            } else {
                working.undoHistory.emplace_back(std::move(working.snapshot.actions));
                working.snapshot.actions.clear();
            }
            working.validate();
        }
        working.snapshot.revision = batch.nextRevision;
        working.lastBatchId = batch.batchId;
        *this = std::move(working);
        return snapshot.revision;
    }

    void validate() const {
        if (snapshot.actions.size() > 256) {
            throw MarkupSceneError(MarkupSceneError::Kind::limitExceeded);
        }
        std::unordered_set<std::string_view> ids;
        std::int64_t points = 0;
        for (const MarkupAction& action : snapshot.actions) {
            if (!ids.insert(action.id()).second) {
                throw MarkupSceneError(MarkupSceneError::Kind::invalidMessage);
            }
            points += action.pointCount();
        }
        if (points > 8192) {
            throw MarkupSceneError(MarkupSceneError::Kind::limitExceeded);
        }
    }
};

template <class Scene>
void applyBatches(benchmark::State& state) {
    const auto batchCount = static_cast<std::size_t>(state.range(0));
    const std::vector<MarkupBatch> batches = workload(batchCount);
    for (auto _ : state) {
        Scene scene;
        for (const MarkupBatch& batch : batches) {
            benchmark::DoNotOptimize(scene.apply(batch));
        }
        state.PauseTiming();
        { Scene released = std::move(scene); }
        state.ResumeTiming();
    }
    state.counters["per_batch"] = benchmark::Counter(static_cast<double>(batchCount),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void MarkupScene_ApplyBatches(benchmark::State& state) {
    applyBatches<MarkupScene>(state);
}
void NaiveCopyScene_ApplyBatches(benchmark::State& state) {
    applyBatches<NaiveCopyScene>(state);
}

BENCHMARK(MarkupScene_ApplyBatches)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(NaiveCopyScene_ApplyBatches)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond);

} // namespace
