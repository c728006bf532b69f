// Camera frame conversion at 1920x1080: the recorder's V4L2FrameConverter against the ffmpeg
// program doing the same conversion on the same frames, single-threaded both:
//   YUYV   packed 4:2:2 frames to NV12
//   MJPEG  camera-quality 4:2:2 JPEG frames, decoded, to video-range NV12
// Counters: ours_ms and ffmpeg_ms are CPU milliseconds a frame; ffmpeg's are the difference of
// two runs (300 and 30 frames), so that its start-up and file reading count once each and
// cancel; ratio is ours / ffmpeg.
//
//   build/bench/bench_V4L2FrameConverterBench --benchmark_counters_tabular=true

#include "Platform/Media/FFmpegHandles.hpp"
#include "Platform/V4L2/V4L2FrameConverter.hpp"
#include "Support/TemporaryFolder.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <linux/videodev2.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

// Builds 30 distinct pictures once, holding each as YUYV bytes and as a JPEG encoded from them,
// and feeds both converters the same cycle of them. BM_Conversion runs once for each input format:
// it first times the converter in this process by thread CPU time, then writes the cycle to files
// and takes ffmpeg's CPU time from the finished child process. The pictures and their temporary
// folder are shared by both runs and last until the program exits. Failures in encoding or in
// running ffmpeg throw, while dropped frames end the run with an error.
extern char** environ;

namespace {

using wexi::V4L2FrameConverter;
using wexi::V4L2StreamFormat;

// The width must stay even, since the loops below handle pixels in pairs. The size is also spelled
// out as "1920x1080" in ffmpeg's arguments and must change there too.
constexpr int width = 1920, height = 1080;
// Both ffmpeg runs, 30 and 300 frames, are whole cycles of this count, so every picture weighs the
// same in their difference.
constexpr int distinctFrames = 30;

// A moving diagonal gradient with colour, so that JPEG has real work to do.
std::vector<std::uint8_t> yuyvFrame(int number) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * 2 * height);
    for (int row = 0; row < height; ++row) {
        std::uint8_t* line = bytes.data() + static_cast<std::size_t>(row) * width * 2;
        for (int x = 0; x < width; x += 2) {
            // Two pixels share four bytes: Y, U, Y, V. Luma stays within 16 to 235 and chroma
            // within 16 to 239. For frame 3, row 10, x 100 the bytes are 150, 44, 151 and 21.
            line[x * 2] = static_cast<std::uint8_t>(16 + (x + row + number * 8) % 220);
            line[x * 2 + 1] = static_cast<std::uint8_t>(16 + (x / 4 + number) % 224);
            line[x * 2 + 2] = static_cast<std::uint8_t>(16 + (x + 1 + row + number * 8) % 220);
            line[x * 2 + 3] = static_cast<std::uint8_t>(16 + (row / 4 + number) % 224);
        }
    }
    return bytes;
}

std::vector<std::uint8_t> jpegFrame(const std::vector<std::uint8_t>& yuyv) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    wexi::CodecContextHandle context(avcodec_alloc_context3(codec));
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUVJ422P;
    context->time_base = {1, 30};
    // Makes the encoder take its quantiser from the frame's quality, set below to 4 in lambda
    // units, instead of aiming at a bit rate.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    wexi::checkFFmpeg(avcodec_open2(context.get(), codec, nullptr), "open JPEG encoder");
    wexi::FrameHandle frame = wexi::makeFrame();
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUVJ422P;
    frame->quality = FF_QP2LAMBDA * 4;
    // Size and format must be set before this call. The buffer's lines may be padded, so the copy
    // below steps by linesize, not by width.
    wexi::checkFFmpeg(av_frame_get_buffer(frame.get(), 0), "picture");
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* line = yuyv.data() + static_cast<std::size_t>(row) * width * 2;
        for (int x = 0; x < width; x += 2) {
            frame->data[0][row * frame->linesize[0] + x] = line[x * 2];
            frame->data[0][row * frame->linesize[0] + x + 1] = line[x * 2 + 2];
            frame->data[1][row * frame->linesize[1] + x / 2] = line[x * 2 + 1];
            frame->data[2][row * frame->linesize[2] + x / 2] = line[x * 2 + 3];
        }
    }
    wexi::PacketHandle packet = wexi::makePacket();
    // One frame in gives one packet out at once, because MJPEG codes each picture by itself.
    wexi::checkFFmpeg(avcodec_send_frame(context.get(), frame.get()), "encode");
    wexi::checkFFmpeg(avcodec_receive_packet(context.get(), packet.get()), "receive");
    return {packet->data, packet->data + packet->size};
}

// Counts the calling thread only; work done on other threads would not show.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds (user + system) of one run of the ffmpeg program.
double ffmpegCpuSeconds(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        // The pointers lead into the caller's strings, which outlive the call; the list must end
        // with a null pointer.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("ffmpeg cannot be started");
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, so the earlier run is not mixed in. A failed exit
    // is refused, lest a run cut short pass for a fast one.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("ffmpeg failed");
    }
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Inputs {
    wexi::testing_support::TemporaryFolder folder{"camera-conversion-bench"};
    std::vector<std::vector<std::uint8_t>> yuyv;
    std::vector<std::vector<std::uint8_t>> jpeg;

    Inputs() {
        for (int number = 0; number < distinctFrames; ++number) {
            yuyv.push_back(yuyvFrame(number));
            jpeg.push_back(jpegFrame(yuyv.back()));
        }
    }

    // The frames again and again, `count` of them, in a file ffmpeg reads.
    std::string write(bool jpegFrames, int count) const {
        // Format and count are both in the name, so the runs keep separate files. "raw-300.yuv"
        // takes 300 x 4147200 bytes, about 1.24 GB of the temporary folder.
        const auto path =
            folder.path() / ((jpegFrames ? "frames-" : "raw-") + std::to_string(count) +
                             (jpegFrames ? ".mjpeg" : ".yuv"));
        std::ofstream file(path, std::ios::binary);
        for (int number = 0; number < count; ++number) {
            const auto& frame = (jpegFrames ? jpeg : yuyv)[number % distinctFrames];
            file.write(reinterpret_cast<const char*>(frame.data()),
                       static_cast<std::streamsize>(frame.size()));
        }
        return path.string();
    }
};

const Inputs& inputs() {
    static const Inputs shared;
    return shared;
}

void BM_Conversion(benchmark::State& state) {
    const bool jpegFrames = state.range(0) == 1;
    const Inputs& frames = inputs();
    V4L2StreamFormat format;
    format.fourcc = jpegFrames ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV;
    format.width = width;
    format.height = height;
    // A raw line is 1920 x 2 = 3840 bytes; compressed frames have no fixed line length.
    format.bytesPerLine = jpegFrames ? 0 : width * 2;
    V4L2FrameConverter converter(format);

    const int ourFrames = 300;
    double ours = 0;
    for (auto _ : state) {
        const double started = threadCpuSeconds();
        for (int number = 0; number < ourFrames; ++number) {
            const auto& frame = (jpegFrames ? frames.jpeg : frames.yuyv)[number % distinctFrames];
            auto picture = converter.convert(frame.data(), frame.size());
            benchmark::DoNotOptimize(picture);
        }
        // Averaged over the 300 frames, so the time reported for the iteration is that of one
        // frame.
        ours = (threadCpuSeconds() - started) / ourFrames;
        state.SetIterationTime(ours);
    }
    // A dropped frame may cost less than a converted one and would flatter the average.
    if (converter.droppedFrames() != 0) {
        state.SkipWithError("frames were dropped");
        return;
    }

    const auto run = [&](int count) {
        std::vector<std::string> arguments = {"ffmpeg",   "-v", "error",           "-nostdin",
                                              "-threads", "1",  "-filter_threads", "1"};
        if (jpegFrames) {
            arguments.insert(arguments.end(), {"-f", "mjpeg", "-framerate", "30"});
        } else {
            // Raw video has no header, so ffmpeg must be told the pixel format and size; JPEG
            // frames carry their own.
            arguments.insert(arguments.end(), {"-f", "rawvideo", "-pix_fmt", "yuyv422",
                                               "-video_size", "1920x1080", "-framerate", "30"});
        }
        arguments.insert(arguments.end(), {"-i", frames.write(jpegFrames, count), "-pix_fmt",
                                           "nv12", "-f", "rawvideo", "-y", "/dev/null"});
        return ffmpegCpuSeconds(arguments);
    };
    const int longRun = 300, shortRun = 30;
    // With 3.0 s for the long run and 0.5 s for the short one, this is 2.5 / 270, about 9.3 ms a
    // frame.
    const double theirs = (run(longRun) - run(shortRun)) / (longRun - shortRun);
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["ffmpeg_ms"] = theirs * 1e3;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.SetLabel(jpegFrames ? "MJPEG->NV12" : "YUYV->NV12");
}

// One iteration is enough, as it already covers 300 frames. Manual time is needed for
// SetIterationTime to count.
BENCHMARK(BM_Conversion)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
