// 300 screen-like 1920x1080 frames (text that scrolls, a moving pointer) through MP4Writer, and
// beside it the same frames as raw video through the ffmpeg program with the same encoder
// settings. Reports frames per second (wall clock) and CPU seconds of each.
//
//   build/bench/bench_MP4WriterBench --benchmark_counters_tabular=true
#include "RecorderMacCore/Writers/CaptureOutputProfile.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace wexi;

// Both encoders get this size, and the pointer's path depends on it: at the last picture the
// pointer starts at x 400 + 29 * 40 = 1560, y 300 + 29 * 12 = 648, so its 16x24 square still fits.
constexpr int width = 1920;
constexpr int height = 1080;
// Stamped at 30 a second, these make ten seconds of video.
constexpr int frameCount = 300;
// Distinct pictures, played forwards then backwards so that every frame moves a little from
// the one before it, as a scrolling page does.
constexpr int distinctPictures = 30;
// Adds 30 * 3 = 90 rows to the page, 1170 in all. The last picture starts 87 rows down and ends at
// row 1166.
constexpr int scrollPerFrame = 3;

// Mixes the bits of its input with no state or seed, so every run draws the same page and sizes
// and speeds stay comparable. Zero maps to zero.
std::uint32_t hash(std::uint32_t value) {
    value ^= value >> 16;
    value *= 0x7feb352d;
    value ^= value >> 15;
    value *= 0x846ca68b;
    value ^= value >> 16;
    return value;
}

// A page of text-like glyphs: dark strokes in 9x16 cells on a light background, with a title
// bar and a coloured side bar that stay still.
std::vector<std::uint8_t> textCanvas(int canvasHeight) {
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(width) * canvasHeight * 4, 250);
    auto put = [&](int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        std::uint8_t* p = &canvas[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    };
    for (int line = 0; line * 22 + 16 < canvasHeight; ++line) {
        const int top = line * 22;
        const int length = 40 + static_cast<int>(hash(static_cast<std::uint32_t>(line)) % 150);
        for (int cell = 0; cell < length; ++cell) {
            // The factor 977 exceeds the longest line, so no two cells of the page share a hash
            // input.
            const std::uint32_t glyph = hash(static_cast<std::uint32_t>(line * 977 + cell));
            if (glyph % 7 == 0)
                continue; // a space
            const int left = 300 + cell * 9;
            for (int stroke = 0; stroke < 4; ++stroke) {
                // Each stroke reads the same hash from 8 bits further up, so one hash shapes the
                // whole glyph.
                const std::uint32_t s = glyph >> (stroke * 8);
                const bool vertical = s & 1;
                const int x0 = left + static_cast<int>((s >> 1) % 7);
                const int y0 = top + 2 + static_cast<int>((s >> 4) % 12);
                const int run = 3 + static_cast<int>((s >> 2) % 6);
                for (int i = 0; i < run; ++i) {
                    // A stroke can start 6 columns in and run 8 pixels; the clamp holds it at the
                    // cell's last column, or last row when vertical, drawing that pixel again
                    // instead of entering the next cell.
                    const int x = vertical ? x0 : std::min(x0 + i, left + 8);
                    const int y = vertical ? std::min(y0 + i, top + 15) : y0;
                    put(x, y, 40, 40, 40);
                }
            }
        }
    }
    return canvas;
}

std::vector<std::shared_ptr<const PixelBuffer>> screenPictures() {
    const int canvasHeight = height + distinctPictures * scrollPerFrame;
    const std::vector<std::uint8_t> canvas = textCanvas(canvasHeight);
    std::vector<std::shared_ptr<const PixelBuffer>> pictures;
    for (int k = 0; k < distinctPictures; ++k) {
        // Rows are addressed through the buffer's stride, which need not equal width * 4.
        auto picture = PixelBuffer::make(PixelFormat::bgra, width, height);
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row =
                picture->plane(0) + static_cast<std::ptrdiff_t>(y) * picture->stride(0);
            if (y < 40) { // title bar
                for (int x = 0; x < width; ++x)
                    row[4 * x] = 90, row[4 * x + 1] = 60, row[4 * x + 2] = 50, row[4 * x + 3] = 255;
                continue;
            }
            // Picture k looks at the page k * 3 rows further down, so the text moves up between
            // pictures while the bars, drawn at fixed places, do not.
            const std::uint8_t* source =
                &canvas[static_cast<std::size_t>(y + k * scrollPerFrame) * width * 4];
            std::copy(source, source + width * 4, row);
            for (int x = 0; x < 260; ++x) { // side bar
                row[4 * x] = 200, row[4 * x + 1] = 180, row[4 * x + 2] = 160;
            }
        }
        // The pointer: a dark square that crosses the page.
        const int px = 400 + k * 40;
        const int py = 300 + k * 12;
        for (int y = py; y < py + 24; ++y) {
            std::uint8_t* row =
                picture->plane(0) + static_cast<std::ptrdiff_t>(y) * picture->stride(0);
            for (int x = px; x < px + 16; ++x)
                row[4 * x] = 10, row[4 * x + 1] = 10, row[4 * x + 2] = 10;
        }
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

// Builds the pictures at the first call and keeps them for the rest of the program, about 249 MB
// of pixels. Both benchmarks call it before their loops so that drawing is not timed.
const std::vector<std::shared_ptr<const PixelBuffer>>& pictures() {
    static const auto all = screenPictures();
    return all;
}

const PixelBuffer& pictureForFrame(int index) {
    // The period is 58, not 60, so neither end picture shows twice in a row: frame 29 takes
    // picture 29, frame 30 picture 28, frame 57 picture 1 and frame 58 picture 0 again.
    const int period = 2 * distinctPictures - 2;
    const int phase = index % period;
    return *pictures()[static_cast<std::size_t>(phase < distinctPictures ? phase : period - phase)];
}

// Counts all threads of this process, the encoder's included, but no child process.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::filesystem::path outputPath(const char* name) {
    return std::filesystem::temp_directory_path() / (std::string("wexi-bench-") + name + ".mp4");
}

// Call it once the file is complete, since it reads the size and then deletes the file. The manual
// iteration time counts only because the benchmarks are registered with UseManualTime.
void report(benchmark::State& state, double wall, double cpu, const std::filesystem::path& file) {
    state.SetIterationTime(wall);
    state.counters["fps"] = frameCount / wall;
    state.counters["cpu_s"] = cpu;
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    std::filesystem::remove(file);
}

void BM_MP4Writer(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    pictures();
    for (auto _ : state) {
        const auto file = outputPath("writer");
        MP4WriterOptions options;
        options.encoderThreads = threads;
        // The clocks start before the writer is constructed and are read after finish(), so set-up
        // and the final flush count as well.
        const double wall0 = wallSeconds();
        const double cpu0 = processCpuSeconds();
        MP4Writer writer(file, PixelSize{width, height}, std::nullopt, std::nullopt, options);
        writer.start(MediaTime::zero());
        for (int i = 0; i < frameCount; ++i) {
            const auto& picture = pictures()[0];
            // The pointer shares ownership with picture 0 but points at the picture for frame i,
            // so no pixels are copied. That picture stays alive because pictures() holds it, not
            // through this pointer.
            const VideoFrame frame{std::shared_ptr<const PixelBuffer>(picture, &pictureForFrame(i)),
                                   MediaTime::make(i, 30), MediaTime::make(1, 30)};
            // A real source drops a frame on back-pressure; the benchmark waits, to encode all.
            while (writer.appendVideo(frame).kind() == MP4WriterAppendOutcome::Kind::backpressure) {
                // The same frame, with its timestamp, is offered again after the pause.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        writer.finish();
        report(state, wallSeconds() - wall0, processCpuSeconds() - cpu0, file);
    }
}

void BM_FFmpegProgram(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    // Taken from the recorder's own profile for this size and rate, so that both encoders aim at
    // the same bit rate; the buffer below holds two seconds of it.
    const std::string bitRate =
        std::to_string(CaptureOutputProfile::h264AverageBitRate({width, height}, 30));
    const std::string bufferSize =
        std::to_string(2 * CaptureOutputProfile::h264AverageBitRate({width, height}, 30));
    pictures();
    // If ffmpeg exits early, writing to the pipe then returns an error instead of ending the
    // benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    for (auto _ : state) {
        const auto file = outputPath("ffmpeg");
        const std::string threadCount = std::to_string(threads);
        // Raw video has no header, so pixel format, size and rate must stand before "-i" and match
        // the bytes written below. "-y" is needed because the output name is fixed.
        const std::vector<std::string> argv = {
            "ffmpeg",
            "-v",
            "error",
            "-y",
            "-f",
            "rawvideo",
            "-pix_fmt",
            "bgra",
            "-s",
            std::to_string(width) + "x" + std::to_string(height),
            "-framerate",
            "30",
            "-i",
            "-",
            "-filter_threads",
            "1",
            "-vf",
            "scale=out_color_matrix=bt709:out_range=tv:flags=bicubic,format=yuv420p",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-profile:v",
            "high",
            "-bf",
            "0",
            "-g",
            "60",
            "-b:v",
            bitRate,
            "-maxrate",
            bitRate,
            "-bufsize",
            bufferSize,
            "-threads",
            threadCount,
            "-color_primaries",
            "bt709",
            "-color_trc",
            "bt709",
            "-colorspace",
            "bt709",
            "-color_range",
            "tv",
            "-video_track_timescale",
            "90000",
            "-movflags",
            "frag_keyframe+empty_moov+default_base_moof",
            "-f",
            "mp4",
            file.string()};
        int input[2];
        if (::pipe(input) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        // The children's usage is a running total over those already waited for, so an earlier
        // run's ffmpeg is in it and must be subtracted.
        rusage before{};
        getrusage(RUSAGE_CHILDREN, &before);
        // Taken before the fork, so starting ffmpeg is part of its wall time.
        const double wall0 = wallSeconds();
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(input[0], 0);
            ::close(input[0]);
            ::close(input[1]);
            // These pointers borrow from argv, which lives until exec replaces the process image.
            std::vector<char*> args;
            for (const auto& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execvp("ffmpeg", args.data());
            ::_exit(127);
        }
        ::close(input[0]);
        // Raw video must have no padding between rows, so each frame is packed here first. This
        // copying adds to the wall time but not to the CPU figure, which covers only the child.
        std::vector<std::uint8_t> packed(static_cast<std::size_t>(width) * height * 4);
        for (int i = 0; i < frameCount; ++i) {
            const PixelBuffer& picture = pictureForFrame(i);
            for (int y = 0; y < height; ++y) {
                const std::uint8_t* row =
                    picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.stride(0);
                std::copy(row, row + width * 4,
                          packed.data() + static_cast<std::size_t>(y) * width * 4);
            }
            std::size_t written = 0;
            // A pipe may take only part of a frame at a time, so the rest is offered until all
            // 8,294,400 bytes are through.
            while (written < packed.size()) {
                const ssize_t count =
                    ::write(input[1], packed.data() + written, packed.size() - written);
                if (count <= 0)
                    break;
                written += static_cast<std::size_t>(count);
            }
        }
        ::close(input[1]);
        // The write end is closed by now: ffmpeg finishes only at end of input, and waiting with
        // it open would block forever.
        int status = 0;
        ::waitpid(child, &status, 0);
        const double wall = wallSeconds() - wall0;
        rusage after{};
        getrusage(RUSAGE_CHILDREN, &after);
        // Also catches a failed exec, for instance when ffmpeg is not on the PATH: the child then
        // exits with 127.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
        };
        // User plus system time, as the process clock gives for MP4Writer.
        const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) +
                           seconds(after.ru_stime) - seconds(before.ru_stime);
        report(state, wall, cpu, file);
    }
}

// 1: one encoder thread (the one-core goal); 0: as many as libx264 chooses.
BENCHMARK(BM_MP4Writer)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// One iteration is a whole encode of 300 frames, timed by the wall seconds passed to report().
BENCHMARK(BM_FFmpegProgram)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
