// One 1920x1080 screen frame from BGRA to NV12, as every screen frame is converted before it is
// encoded: the recorder's converter (AVX2 where the processor has it), its portable rows, and
// libswscale's BGRA to NV12 (what the ffmpeg program runs) with the same BT.709 matrix.
//
//   build/bench/bench_BGRAToNV12Bench
#include "Platform/Media/BGRAToNV12.hpp"

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int bgraStride = width * 4;

struct Frame {
    Frame()
        : bgra(static_cast<std::size_t>(bgraStride) * height), luma(width * height),
          chroma(width * height / 2) {
        std::mt19937 random(1);
        for (auto& byte : bgra)
            byte = static_cast<std::uint8_t>(random());
    }
    std::vector<std::uint8_t> bgra, luma, chroma;
};

// Frames taken in turn, as the capture's pool hands them out: each conversion reads its frame
// from memory rather than from the cache.
constexpr int framesInTurn = 12;

template <auto conversion>
void recorder(benchmark::State& state) {
    std::vector<Frame> frames(framesInTurn);
    int next = 0;
    for (auto _ : state) {
        Frame& frame = frames[next];
        next = (next + 1) % framesInTurn;
        conversion(frame.bgra.data(), bgraStride, width, height, frame.luma.data(), width,
                   frame.chroma.data(), width);
        benchmark::DoNotOptimize(frame.luma.data());
        benchmark::DoNotOptimize(frame.chroma.data());
    }
}
BENCHMARK(recorder<wexi::convertBGRAToNV12>)
    ->Name("recorder converter")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(recorder<wexi::convertBGRAToNV12Portable>)
    ->Name("recorder portable rows")
    ->Unit(benchmark::kMillisecond);

void swscale(benchmark::State& state) {
    std::vector<Frame> frames(framesInTurn);
    int next = 0;
    SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height,
                                         AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const int sourceStrides[1] = {bgraStride};
    const int targetStrides[2] = {width, width};
    for (auto _ : state) {
        Frame& frame = frames[next];
        next = (next + 1) % framesInTurn;
        const std::uint8_t* source[1] = {frame.bgra.data()};
        std::uint8_t* target[2] = {frame.luma.data(), frame.chroma.data()};
        sws_scale(context, source, sourceStrides, 0, height, target, targetStrides);
        benchmark::DoNotOptimize(frame.luma.data());
    }
    sws_freeContext(context);
}
BENCHMARK(swscale)->Name("libswscale")->Unit(benchmark::kMillisecond);

} // namespace
