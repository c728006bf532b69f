// What the camera preview and a camera recording cost, with the synthetic camera at 1920 x 1080
// and 30 frames a second. Each figure comes with its peer measured in the same run:
// - CPU per second of the preview (the camera's frames cut, scaled to 960 x 540 and written to
//   the host's socket), as a share of one core (goal: under 15 %), beside ffmpeg doing the same
//   work on its own test source (scale 1920 x 1080 NV12 to 960 x 540 NV12, raw frames to a Unix
//   socket). Both figures include making the source pictures; the synthetic camera alone is
//   measured too, so that its share can be taken off;
// - CPU per second of the preview with a camera recording tapping it (H.264 at 1920 x 1080),
//   beside ffmpeg doing both from one source (the scaled frames to the socket, libx264 with the
//   same preset into an MP4);
// - the latency from a frame's capture to the last byte of its preview message read from the
//   socket, median and 95th percentile (goal: under one frame interval, 33.3 ms).
// The reader of the socket runs in this process; its own CPU time is taken off.
//
// Run by hand: build/bench/bench_CameraPreviewBench.

#include "Platform/Base/MonotonicClock.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Camera/CameraCaptureController.hpp"
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"
#include "RecorderMacCore/Camera/CameraHub.hpp"
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"
#include "Support/TemporaryFolder.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace wexi;

constexpr auto measured = 5s;
constexpr std::size_t previewMessageBytes = 40 + 960 * 540 * 3 / 2;

double seconds(const timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}
double clockSeconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return seconds(now);
}

// The host's end of the socket: takes one connection and reads fixed-size messages, noting when
// each one's last byte came; with `stamped`, the capture time in each header gives the latency.
class Reader {
public:
    Reader(const fs::path& path, bool stamped) : path_(path), stamped_(stamped) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0) {
            throw std::runtime_error("cannot listen at " + path.string());
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Reader() {
        finish();
        ::close(listener_);
        fs::remove(path_);
    }
    // Stops reading; from then on the figures stay.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The reading thread's CPU time so far; only while it reads.
    double cpuSecondsNow() const {
        clockid_t clock{};
        pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock);
        return clockSeconds(clock);
    }
    std::size_t messages() const { return messages_; }
    std::vector<double> latenciesMilliseconds() const { return latencies_; }

private:
    bool readAll(int fd, std::uint8_t* into, std::size_t size) {
        while (size > 0) {
            pollfd descriptor{fd, POLLIN, 0};
            if (::poll(&descriptor, 1, 100) <= 0) {
                if (stop_) {
                    return false;
                }
                continue;
            }
            const ssize_t count = ::read(fd, into, size);
            if (count <= 0) {
                return false;
            }
            into += count;
            size -= static_cast<std::size_t>(count);
        }
        return true;
    }

    void run() {
        int fd = -1;
        while (!stop_ && fd < 0) {
            pollfd descriptor{listener_, POLLIN, 0};
            if (::poll(&descriptor, 1, 100) > 0) {
                fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            }
        }
        std::vector<std::uint8_t> message(previewMessageBytes);
        const std::size_t size = stamped_ ? previewMessageBytes : previewMessageBytes - 40;
        while (fd >= 0 && readAll(fd, message.data(), size)) {
            const std::uint64_t now = monotonicNowNanoseconds() / 1000;
            ++messages_;
            if (stamped_) {
                std::uint64_t captured = 0;
                std::memcpy(&captured, message.data() + 24, sizeof captured);
                latencies_.push_back(static_cast<double>(now - captured) / 1000.0);
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    fs::path path_;
    bool stamped_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::size_t messages_ = 0;
    std::vector<double> latencies_;
    std::thread thread_;
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

std::shared_ptr<SyntheticCameraBackend> wideCamera() {
    CameraBackendDevice device = SyntheticCameraBackend::standardDevice();
    device.formats = {{1920, 1080, CameraFormatIdentity::subtype420v, {{1, 30}}}};
    return std::make_shared<SyntheticCameraBackend>(std::vector{device});
}

CameraPreviewRequest requestFor(const CameraBackendDevice& device, const fs::path& socket) {
    return {CameraFormatIdentity::sourceId(device.uniqueID), device.uniqueID,
            "fmt-0-1920x1080-420v", socket.string(), "preview_bench"};
}

struct Window {
    double cpuSeconds = 0;
    double wallSeconds = 0;
};

// The process's CPU time and the wall time over the measured span.
Window measure() {
    const double cpu = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall = clockSeconds(CLOCK_MONOTONIC);
    std::this_thread::sleep_for(measured);
    return {clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu, clockSeconds(CLOCK_MONOTONIC) - wall};
}

void reportShare(benchmark::State& state, const char* name, double cpuSeconds, double wallSeconds) {
    state.counters[name] = 100.0 * cpuSeconds / wallSeconds;
}

void BM_SyntheticCameraAlone(benchmark::State& state) {
    for (auto _ : state) {
        const auto backend = wideCamera();
        const auto session = backend->openSession(backend->devices()[0].uniqueID, 0, 30);
        std::atomic<std::size_t> frames{0};
        session->start([&](const VideoFrame&) { ++frames; }, [](const CameraBackendError&) {});
        const Window window = measure();
        session->stop();
        reportShare(state, "cpu_percent_of_core", window.cpuSeconds, window.wallSeconds);
        state.counters["frames_per_second"] = static_cast<double>(frames) / window.wallSeconds;
    }
}
BENCHMARK(BM_SyntheticCameraAlone)->Iterations(1)->Unit(benchmark::kSecond);

void runPreview(benchmark::State& state, bool recording) {
    for (auto _ : state) {
        const testing_support::TemporaryFolder folder("camera-bench");
        const auto backend = wideCamera();
        const auto device = backend->devices()[0];
        auto reader = std::make_unique<Reader>(folder / "preview.sock", true);
        CameraHubCollaborators collaborators;
        collaborators.backend = backend;
        const auto hub = CameraHub::create(std::move(collaborators));
        hub->startPreview(requestFor(device, folder / "preview.sock"));

        std::shared_ptr<CameraCaptureController> controller;
        const auto store = std::make_shared<SessionArtifactStore>(folder / "sessions");
        const std::string sessionId = "session_0123456789ABCDEF0123456789ABCDEF";
        if (recording) {
            store->createSession(sessionId);
            CameraCaptureControllerCollaborators parts;
            parts.artifactStore = store;
            parts.hub = hub;
            parts.makeMicrophoneCapture = [](auto, auto,
                                             auto) -> std::shared_ptr<MicrophoneCapturing> {
                throw std::logic_error("no microphone in this benchmark");
            };
            controller = CameraCaptureController::create(std::move(parts));
            controller->start(
                RecordingConfig{
                    .target = CaptureTarget::Camera{CameraFormatIdentity::sourceId(device.uniqueID),
                                                    "fmt-0-1920x1080-420v"}},
                sessionId);
        }
        // Past the start-up, so that only the steady state counts.
        std::this_thread::sleep_for(500ms);
        const double readerBefore = reader->cpuSecondsNow();
        const Window window = measure();
        const double readerCpu = reader->cpuSecondsNow() - readerBefore;
        const std::size_t messages = reader->messages();
        std::uint64_t dropped = 0;
        if (controller) {
            dropped = controller->droppedFrameCount();
            controller->finishCapture();
        }
        hub->stopPreview();
        reader->finish();
        reportShare(state, "cpu_percent_of_core", window.cpuSeconds - readerCpu,
                    window.wallSeconds);
        const auto latencies = reader->latenciesMilliseconds();
        state.counters["latency_p50_ms"] = percentile(latencies, 0.5);
        state.counters["latency_p95_ms"] = percentile(latencies, 0.95);
        state.counters["latency_p50_frames"] = percentile(latencies, 0.5) / (1000.0 / 30);
        state.counters["messages_per_second"] =
            static_cast<double>(messages) / (window.wallSeconds + 0.5);
        if (recording) {
            state.counters["recorder_dropped_frames"] = static_cast<double>(dropped);
        }
    }
}

void BM_Preview(benchmark::State& state) {
    runPreview(state, false);
}
BENCHMARK(BM_Preview)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PreviewWithRecording(benchmark::State& state) {
    runPreview(state, true);
}
BENCHMARK(BM_PreviewWithRecording)->Iterations(1)->Unit(benchmark::kSecond);

// ffmpeg's CPU seconds for the arguments (its output to the socket the reader listens on).
double ffmpegCpuSeconds(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"ffmpeg", "-v", "error", "-nostdin"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return seconds({usage.ru_utime.tv_sec, usage.ru_utime.tv_usec * 1000}) +
           seconds({usage.ru_stime.tv_sec, usage.ru_stime.tv_usec * 1000});
}

void runFFmpegPeer(benchmark::State& state, bool recording) {
    for (auto _ : state) {
        const testing_support::TemporaryFolder folder("camera-bench-peer");
        Reader reader(folder / "peer.sock", false);
        const std::string seconds = std::to_string(measured.count());
        std::vector<std::string> arguments = {"-re",
                                              "-t",
                                              seconds,
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              "testsrc2=size=1920x1080:rate=30,format=nv12"};
        if (recording) {
            arguments.insert(arguments.end(),
                             {"-filter_complex",
                              "[0:v]split[p][r];[p]scale=960:540:flags=bilinear[s]",
                              "-map",
                              "[s]",
                              "-pix_fmt",
                              "nv12",
                              "-f",
                              "rawvideo",
                              "unix:" + (folder / "peer.sock").string(),
                              "-map",
                              "[r]",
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
                              "10M",
                              "-y",
                              (folder / "peer.mp4").string()});
        } else {
            arguments.insert(arguments.end(),
                             {"-vf", "scale=960:540:flags=bilinear", "-pix_fmt", "nv12", "-f",
                              "rawvideo", "unix:" + (folder / "peer.sock").string()});
        }
        const double wall = clockSeconds(CLOCK_MONOTONIC);
        const double cpu = ffmpegCpuSeconds(arguments);
        const double elapsed = clockSeconds(CLOCK_MONOTONIC) - wall;
        reader.finish();
        reportShare(state, "cpu_percent_of_core", cpu, elapsed);
        state.counters["messages_per_second"] = static_cast<double>(reader.messages()) / elapsed;
    }
}

void BM_FFmpegPeerScaleToSocket(benchmark::State& state) {
    runFFmpegPeer(state, false);
}
BENCHMARK(BM_FFmpegPeerScaleToSocket)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FFmpegPeerScaleToSocketAndEncode(benchmark::State& state) {
    runFFmpegPeer(state, true);
}
BENCHMARK(BM_FFmpegPeerScaleToSocketAndEncode)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
