// Composing markup over screen frames and drawing it, on one core.
//
// Peers measured in the same run: BM_FrameCopy (one memcpy of the frame into a pooled picture,
// the least any compositor that hands out a new picture must do) and BM_NaiveBlend (a plain
// per-pixel source-over of the whole frame, what a compositor without coverage or vectors
// does). Report BM_Compose as a ratio of those.
#include "RecorderMacCore/Markup/MarkupRenderer.hpp"
#include "RecorderMacCore/Markup/VideoFrameCompositor.hpp"

#include <cmath>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

namespace wexi {
namespace {

std::shared_ptr<PixelBuffer> screenPicture(int width, int height) {
    auto picture = PixelBuffer::make(PixelFormat::bgra, width, height);
    std::mt19937 random(1);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(picture->plane(0) + y * picture->stride(0));
        for (int x = 0; x < width; ++x)
            row[x] = random() | 0xFF000000u;
    }
    return picture;
}

// An overlay whose drawing fills `percent` of the picture: a band across the full width of
// translucent, varied pixels (no solid or empty stretch for the blend to skip).
std::shared_ptr<const MarkupRenderedSurface> overlayCovering(int width, int height, int percent) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    const int rows = height * percent / 100;
    const int top = (height - rows) / 2;
    std::mt19937 random(2);
    for (int y = top; y < top + rows; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            const std::uint8_t alpha = static_cast<std::uint8_t>(1 + random() % 254);
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint8_t>(random() % (alpha + 1u));
            p[3] = alpha;
        }
    }
    return std::make_shared<const MarkupRenderedSurface>(width, height, std::move(pixels));
}

void BM_Compose(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto overlay = overlayCovering(width, height, static_cast<int>(state.range(2)));
    VideoFrameCompositor compositor(3, std::make_shared<MarkupRuntimeMetrics>());
    VideoFrame frame;
    frame.pixels = screenPicture(width, height);
    frame.presentationTime = MediaTime::make(1, 30);
    // A recording's pool is warm after its first frames: the first touch of a new picture's
    // pages is not part of composing.
    compositor.startComposition(frame, overlay, nullptr)->waitForCompletion();
    for (auto _ : state) {
        VideoFrame composed =
            compositor.startComposition(frame, overlay, nullptr)->waitForCompletion();
        benchmark::DoNotOptimize(composed.pixels.get());
    }
}

void BM_FrameCopy(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto source = screenPicture(width, height);
    const auto destination = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (auto _ : state) {
        copyPixels(*source, *destination);
        benchmark::ClobberMemory();
    }
}

void BM_NaiveBlend(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto source = screenPicture(width, height);
    const auto overlay = overlayCovering(width, height, 100);
    const auto destination = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (auto _ : state) {
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* under = source->plane(0) + y * source->stride(0);
            const std::uint8_t* over = overlay->pixels() + static_cast<std::size_t>(y) * width * 4;
            std::uint8_t* out = destination->plane(0) + y * destination->stride(0);
            for (int x = 0; x < width * 4; x += 4) {
                const int remaining = 255 - over[x + 3];
                for (int c = 0; c < 4; ++c)
                    out[x + c] = static_cast<std::uint8_t>(over[x + c] +
                                                           (under[x + c] * remaining + 127) / 255);
            }
        }
        benchmark::ClobberMemory();
    }
}

// A hand-drawn stroke: a smooth, wavy path with a point every few pixels, as a pointer gives
// them.
MarkupAction stroke(int index, int points) {
    std::vector<MarkupPoint> path;
    std::mt19937 random(static_cast<unsigned>(index));
    const double startX = 3000 + random() % 50000;
    const double startY = 3000 + random() % 50000;
    const double heading = (random() % 628) / 100.0;
    for (int i = 0; i < points; ++i) {
        const double along = i * 180.0;
        const double wave = 2500 * std::sin(i / 9.0);
        const double x = startX + along * std::cos(heading) - wave * std::sin(heading);
        const double y = startY + along * std::sin(heading) + wave * std::cos(heading);
        path.emplace_back(std::clamp<std::int64_t>(std::llround(x), 0, 65535),
                          std::clamp<std::int64_t>(std::llround(y), 0, 65535));
    }
    return MarkupAction::Freehand{
        "s" + std::to_string(index),
        MarkupStyle(MarkupColor(230, 40, 40, 220), MarkupWidthPreset::medium), std::move(path),
        std::nullopt, std::nullopt};
}

MarkupAction ring(int index) {
    std::mt19937 random(static_cast<unsigned>(index + 1000));
    return MarkupAction::Circle{"c" + std::to_string(index),
                                MarkupStyle(MarkupColor(40, 200, 40, 255), MarkupWidthPreset::thin),
                                MarkupPoint(random() % 65536, random() % 65536),
                                static_cast<std::int64_t>(500 + random() % 8000),
                                std::nullopt,
                                std::nullopt};
}

// Drawing a whole scene: each iteration is a new revision whose completed actions differ from
// the previous one's (one short stroke more or less), as after a finished stroke or an undo, so
// everything is drawn anew.
void renderAnew(benchmark::State& state, const std::vector<MarkupAction>& actions) {
    MarkupRenderer renderer;
    MarkupSceneSnapshot scenes[2] = {{0, actions, std::nullopt}, {0, actions, std::nullopt}};
    scenes[1].actions.push_back(stroke(99, 2));
    std::int64_t revision = 0;
    // Warm: the memory the renderer draws into again has been touched once.
    for (; revision < 4; ++revision)
        renderer.render({revision, scenes[revision % 2].actions, std::nullopt}, 1920, 1080,
                        nullptr);
    for (auto _ : state) {
        MarkupSceneSnapshot& scene = scenes[revision % 2];
        scene.revision = ++revision;
        auto surface = renderer.render(scene, 1920, 1080, nullptr);
        benchmark::DoNotOptimize(surface.get());
    }
}

// Drawing while the user draws: the completed actions stay, the stroke in progress grows by a
// few points a revision, as the host's batches arrive.
void renderWhileDrawing(benchmark::State& state, const std::vector<MarkupAction>& actions) {
    MarkupRenderer renderer;
    const MarkupAction full = stroke(42, 400);
    const auto& points = full.freehand()->points;
    MarkupSceneSnapshot scene{0, actions, std::nullopt};
    std::size_t count = 0;
    renderer.render({-1, actions, full}, 1920, 1080, nullptr);
    for (auto _ : state) {
        count = count + 4 > points.size() ? 4 : count + 4;
        auto active = *full.freehand();
        active.points.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(count));
        scene.activeAction = MarkupAction(std::move(active));
        ++scene.revision;
        auto surface = renderer.render(scene, 1920, 1080, nullptr);
        benchmark::DoNotOptimize(surface.get());
    }
}

// Ten strokes of a hundred points and two circles.
std::vector<MarkupAction> typicalScene() {
    std::vector<MarkupAction> actions;
    for (int i = 0; i < 10; ++i)
        actions.push_back(stroke(i, 100));
    actions.push_back(ring(0));
    actions.push_back(ring(1));
    return actions;
}

// The limits less one action of two points: 255 actions; renderAnew's extra stroke and
// renderWhileDrawing's stroke in progress fill them up to 256 actions.
std::vector<MarkupAction> largestScene() {
    std::vector<MarkupAction> actions;
    for (int i = 0; i < 4; ++i)
        actions.push_back(stroke(i, (8192 - 251 - 2) / 4));
    for (int i = 0; i < 251; ++i)
        actions.push_back(ring(i));
    return actions;
}

// Peer: the typical scene drawn by a renderer that keeps nothing between revisions.
void BM_RenderTypicalSceneKeepingNothing(benchmark::State& state) {
    MarkupRenderer renderer;
    const MarkupSceneSnapshot scene{1, typicalScene(), std::nullopt};
    for (auto _ : state) {
        renderer.clearCache();
        auto surface = renderer.render(scene, 1920, 1080, nullptr);
        benchmark::DoNotOptimize(surface.get());
    }
}

void BM_RenderOneStroke(benchmark::State& state) {
    renderAnew(state, {stroke(0, 60)});
}
void BM_RenderTypicalScene(benchmark::State& state) {
    renderAnew(state, typicalScene());
}
void BM_RenderLargestScene(benchmark::State& state) {
    renderAnew(state, largestScene());
}
void BM_RenderTypicalSceneWhileDrawing(benchmark::State& state) {
    renderWhileDrawing(state, typicalScene());
}
void BM_RenderLargestSceneWhileDrawing(benchmark::State& state) {
    renderWhileDrawing(state, largestScene());
}

void frameSizes(benchmark::internal::Benchmark* b) {
    for (const auto& [w, h] : {std::pair{1920, 1080}, {3840, 2160}})
        for (const int percent : {0, 5, 100})
            b->Args({w, h, percent});
}

BENCHMARK(BM_Compose)->Apply(frameSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameCopy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NaiveBlend)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_RenderOneStroke)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderTypicalScene)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderTypicalSceneKeepingNothing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderTypicalSceneWhileDrawing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderLargestScene)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderLargestSceneWhileDrawing)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace wexi
