// Records synthetic frames and microphone audio into an MP4 file for the writer's reliability
// tests, which run it as a child process:
//   MP4WriterKillHelper record <file> <frames>    appends <frames> frames, says so on standard
//                                                 output, then goes on appending until killed;
//   MP4WriterKillHelper fill <file> <bytes>       records with the file size limited to <bytes>
//                                                 until the writer fails, then prints what
//                                                 finish() reports.
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sys/resource.h>

using namespace wexi;

namespace {

constexpr int width = 320;
constexpr int height = 240;

std::shared_ptr<PixelBuffer> picture(int seed) {
    auto pixels = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = pixels->plane(0) + static_cast<std::ptrdiff_t>(y) * pixels->stride(0);
        for (int x = 0; x < width; ++x) {
            const auto value = static_cast<std::uint8_t>((x + y + seed * 3) ^ (seed * 5 + y));
            row[4 * x + 0] = value;
            row[4 * x + 1] = static_cast<std::uint8_t>(value * 3);
            row[4 * x + 2] = static_cast<std::uint8_t>(seed);
            row[4 * x + 3] = 255;
        }
    }
    return pixels;
}

// Appends frame `index` and a thirtieth of a second of audio, waiting out back-pressure.
// Returns false once the writer reports a failure.
bool appendSecondThirtieth(MP4Writer& writer, int index) {
    const MediaTime time = MediaTime::make(index, 30);
    const VideoFrame frame{picture(index), time, MediaTime::make(1, 30)};
    while (true) {
        const auto outcome = writer.appendVideo(frame);
        if (outcome.kind() == MP4WriterAppendOutcome::Kind::failure)
            return false;
        if (outcome.kind() == MP4WriterAppendOutcome::Kind::appended)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    AudioSampleBuffer audio =
        AudioSampleBuffer::make(AudioSampleFormat::float32Interleaved, 48'000, 1, 1600, time);
    for (int i = 0; i < 1600; ++i)
        audio.floatPlane(0)[i] = (i % 100) < 50 ? 0.25f : -0.25f;
    writer.appendAudio(audio);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s record|fill <file> <count>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const long count = std::strtol(argv[3], nullptr, 10);
    if (mode == "fill") {
        // Writes past the limit fail with EFBIG instead of killing the process.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(count), static_cast<rlim_t>(count)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 3;
    }
    MP4WriterOptions options;
    options.encoderThreads = 1;
    MP4Writer writer(argv[2], PixelSize{width, height}, MP4Writer::defaultAudioSettings(1),
                     std::nullopt, options);
    if (!writer.start(MediaTime::zero()))
        return 4;

    if (mode == "record") {
        int index = 0;
        for (; index < count; ++index)
            appendSecondThirtieth(writer, index);
        std::printf("appended %d\n", index);
        std::fflush(stdout);
        for (;; ++index) {
            appendSecondThirtieth(writer, index);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    for (int index = 0; index < 100'000; ++index) {
        if (!appendSecondThirtieth(writer, index))
            break;
    }
    try {
        writer.finish();
        std::printf("finished\n");
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
    }
    return 0;
}
