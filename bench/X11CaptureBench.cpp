// Screen capture cost at 1920x1080 and 30 frames a second, against a private Xvfb:
//   Floor          a plain MIT-SHM read of the root window every tick, nothing else
//   Stream         X11ScreenStream, no host window on screen
//   StreamHost     X11ScreenStream leaving out two of this process's windows that cover a quarter
//                  of the screen
//   FFmpeg         the ffmpeg program's x11grab of the same display (raw frames, no encoding)
// in two scenes: "idle" (nothing moves) and "moving" (another process repaints a window under
// everything at 30 frames a second, so every frame really changes). Counters: cpu_per_s is CPU
// seconds per second of capture of the capturing process plus the X server's; frames is frames
// delivered of frames expected.
//
// What is measured is a capture that runs: each one starts, runs a second unmeasured (the first
// touches of fresh shared memory and window pixmaps, which a virtual machine makes dear, are
// paid once a recording, not every second), and is then measured for 10 s (WEXI_BENCH_SECONDS).
// The kinds take turns, WEXI_BENCH_ROUNDS rounds (3) a scene, so that a machine whose load
// changes meets them all alike; each figure is the median of its rounds, and the Ratios run
// divides it by the floor's and ffmpeg's of the same run. WEXI_BENCH_KINDS=StreamHost (a list
// separated by commas) runs only the kinds named, for a profiler.

#include "Platform/X11/X11ScreenStream.hpp"
#include "Platform/X11/X11SourceLister.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace {

using namespace std::chrono_literals;

constexpr int width = 1920, height = 1080, framesPerSecond = 30;

double captureSeconds() {
    const char* value = std::getenv("WEXI_BENCH_SECONDS");
    return value != nullptr && std::atof(value) > 0 ? std::atof(value) : 10.0;
}

double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    unsigned long user = 0, system = 0;
    std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                &user, &system);
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

pid_t spawn(const std::vector<std::string>& arguments, int outputFd = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(outputFd >= 0 ? outputFd : devNull, 1);
        dup2(outputFd >= 0 ? outputFd : devNull, 2);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The private X server of the whole run.
struct Server {
    Server() {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                     "tcp", "-noreset"});
        close(fds[1]);
        char number[16] = {};
        const ssize_t got = read(fds[0], number, sizeof number - 1);
        close(fds[0]);
        if (got <= 0)
            throw std::runtime_error("Xvfb did not start");
        display = ":" + std::string(number, std::strcspn(number, "\n"));
    }
    ~Server() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid;
    std::string display;
};

Server& server() {
    static Server instance;
    return instance;
}

// Another process that repaints a full-screen window at the capture's rate, until killed.
class Animator {
public:
    explicit Animator(const std::string& display) {
        pid_ = fork();
        if (pid_ != 0)
            return;
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t values[] = {0x204060, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window);
        for (std::uint32_t frame = 0; !xcb_connection_has_error(c); ++frame) {
            const std::uint32_t colour = (frame * 0x050301u) & 0xffffffu;
            xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &colour);
            xcb_clear_area(c, 0, window, 0, 0, 0, 0);
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / framesPerSecond));
        }
        _exit(0);
    }
    ~Animator() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

// This process's own windows: the host's.
class HostWindows {
public:
    explicit HostWindows(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        // Two eighths of the screen: a quarter in all.
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{width / 2, height * 3 / 4}}) {
            const xcb_window_t window = xcb_generate_id(c_);
            const std::uint32_t values[] = {0xc02020, 1};
            xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen->root,
                              static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), width / 2,
                              height / 4, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(c_, window);
        }
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~HostWindows() { xcb_disconnect(c_); }

private:
    xcb_connection_t* c_;
};

constexpr double warmUpSeconds = 1.0;

int rounds() {
    const char* value = std::getenv("WEXI_BENCH_ROUNDS");
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 3;
}

struct Measurement {
    double cpuPerSecond = 0;
    double xServerPerSecond = 0;
    double framesOfExpected = 0;
};

// CPU and frames at the start and at the end of the measured part of one capture.
class Meter {
public:
    explicit Meter(pid_t child = 0) : child_(child) {}
    // Frames counted so far by the capture; the CPU of this process, the server and the child.
    void begin(long frames) { begin_ = sample(frames); }
    void end(long frames) { end_ = sample(frames); }
    Measurement result() const {
        const double elapsed = std::chrono::duration<double>(end_.at - begin_.at).count();
        Measurement m;
        m.xServerPerSecond = (end_.server - begin_.server) / elapsed;
        m.cpuPerSecond = (end_.own - begin_.own) / elapsed + m.xServerPerSecond;
        m.framesOfExpected =
            static_cast<double>(end_.frames - begin_.frames) / (elapsed * framesPerSecond);
        return m;
    }

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        double own = 0, server = 0;
        long frames = 0;
    };
    Sample sample(long frames) const {
        Sample s;
        s.at = std::chrono::steady_clock::now();
        s.own = child_ != 0 ? processCpuSeconds(child_) : selfCpuSeconds();
        s.server = processCpuSeconds(server().pid);
        s.frames = frames;
        return s;
    }
    pid_t child_;
    Sample begin_, end_;
};

Measurement floorCapture() {
    xcb_connection_t* c = xcb_connect(server().display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* memory = shmat(id, nullptr, 0);
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    xcb_shm_attach(c, segment, static_cast<std::uint32_t>(id), 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    shmctl(id, IPC_RMID, nullptr);
    Meter meter;
    long frames = 0;
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / framesPerSecond);
    const auto start = std::chrono::steady_clock::now();
    const auto measureFrom = start + std::chrono::duration<double>(warmUpSeconds);
    const auto end = measureFrom + std::chrono::duration<double>(captureSeconds());
    bool measuring = false;
    for (auto due = start; due < end; due += interval) {
        std::this_thread::sleep_until(due);
        if (!measuring && due >= measureFrom) {
            meter.begin(frames);
            measuring = true;
        }
        auto* reply =
            xcb_shm_get_image_reply(c,
                                    xcb_shm_get_image(c, screen->root, 0, 0, width, height, ~0u,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                                    nullptr);
        frames += reply != nullptr;
        std::free(reply);
        benchmark::DoNotOptimize(static_cast<volatile std::uint8_t*>(memory)[0]);
    }
    std::this_thread::sleep_until(end);
    meter.end(frames);
    xcb_disconnect(c);
    shmdt(memory);
    return meter.result();
}

Measurement streamCapture(bool leaveOutHost) {
    wexi::X11ScreenStreamConfiguration configuration;
    configuration.displayName = server().display;
    configuration.displayId = wexi::X11SourceLister(server().display).listDisplays().at(0).id;
    if (leaveOutHost)
        configuration.exclusion.excludedProcessId = getpid();
    std::atomic<long> frames = 0;
    wexi::X11ScreenStream stream(configuration);
    Meter meter;
    stream.start([&frames](wexi::VideoFrame) { ++frames; }, [](const wexi::X11StreamEnd&) {});
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds));
    meter.begin(frames);
    std::this_thread::sleep_for(std::chrono::duration<double>(captureSeconds()));
    meter.end(frames);
    stream.stop();
    return meter.result();
}

// ffmpeg's latest "frame=" progress line in its log.
long ffmpegFrames(const std::string& path) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.rfind("frame=");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 6);
}

Measurement ffmpegCapture() {
    char path[] = "/tmp/wexi-x11grab-XXXXXX";
    const int log = mkstemp(path);
    // Progress every tenth of a second, so the frames at each end of the measured part are
    // known to within three.
    const pid_t pid = spawn({"ffmpeg",
                             "-hide_banner",
                             "-nostdin",
                             "-loglevel",
                             "info",
                             "-stats_period",
                             "0.1",
                             "-f",
                             "x11grab",
                             "-draw_mouse",
                             "0",
                             "-framerate",
                             std::to_string(framesPerSecond),
                             "-video_size",
                             std::to_string(width) + "x" + std::to_string(height),
                             "-i",
                             server().display + "+0,0",
                             "-c:v",
                             "rawvideo",
                             "-f",
                             "null",
                             "-"},
                            log);
    Meter meter(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds));
    meter.begin(ffmpegFrames(path));
    std::this_thread::sleep_for(std::chrono::duration<double>(captureSeconds()));
    meter.end(ffmpegFrames(path));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(log);
    unlink(path);
    return meter.result();
}

const char* const kinds[] = {"Floor", "Stream", "StreamHost", "FFmpeg"};

// WEXI_BENCH_KINDS (names separated by commas) runs only those kinds, to profile one of them.
bool wanted(const std::string& kind) {
    const char* value = std::getenv("WEXI_BENCH_KINDS");
    if (value == nullptr || *value == 0)
        return true;
    const std::string list = std::string(",") + value + ",";
    return list.find("," + kind + ",") != std::string::npos;
}

Measurement captureOfKind(const std::string& kind) {
    if (kind == "Floor")
        return floorCapture();
    if (kind == "Stream")
        return streamCapture(false);
    if (kind == "StreamHost") {
        HostWindows host(server().display);
        std::this_thread::sleep_for(100ms);
        return streamCapture(true);
    }
    return ffmpegCapture();
}

std::map<std::string, Measurement>& results() {
    static std::map<std::string, Measurement> all;
    return all;
}

Measurement median(std::vector<Measurement> all) {
    const auto middle = [&all](double Measurement::*field) {
        std::vector<double> values;
        for (const Measurement& m : all)
            values.push_back(m.*field);
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    return {middle(&Measurement::cpuPerSecond), middle(&Measurement::xServerPerSecond),
            middle(&Measurement::framesOfExpected)};
}

struct Idle {
    explicit Idle(const std::string&) {}
};
using Moving = Animator;

template <class Scene>
void BM_Scene(benchmark::State& state) {
    const std::string scene = std::is_same_v<Scene, Idle> ? "idle" : "moving";
    for (auto _ : state) {
        std::map<std::string, std::vector<Measurement>> measured;
        Scene running(server().display);
        std::this_thread::sleep_for(300ms); // let the scene settle
        for (int round = 0; round < rounds(); ++round)
            for (const char* kind : kinds)
                if (wanted(kind))
                    measured[kind].push_back(captureOfKind(kind));
        for (const char* kind : kinds) {
            if (!wanted(kind))
                continue;
            const Measurement m = median(measured[kind]);
            results()[std::string(kind) + "/" + scene] = m;
            state.counters[std::string(kind) + "_cpu_per_s"] = m.cpuPerSecond;
            state.counters[std::string(kind) + "_xserver_cpu_per_s"] = m.xServerPerSecond;
            state.counters[std::string(kind) + "_frames"] = m.framesOfExpected;
        }
    }
}

void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    std::printf("\n%-18s %10s %10s %10s %10s %10s\n", "capture", "cpu/s", "server/s", "vs floor",
                "vs ffmpeg", "frames");
    for (const char* scene : {"idle", "moving"}) {
        const Measurement floor = results()[std::string("Floor/") + scene];
        const Measurement ffmpeg = results()[std::string("FFmpeg/") + scene];
        for (const char* kind : kinds) {
            const std::string name = std::string(kind) + "/" + scene;
            const Measurement m = results()[name];
            std::printf("%-18s %10.4f %10.4f %10.2f %10.2f %10.3f\n", name.c_str(), m.cpuPerSecond,
                        m.xServerPerSecond,
                        floor.cpuPerSecond > 0 ? m.cpuPerSecond / floor.cpuPerSecond : 0,
                        ffmpeg.cpuPerSecond > 0 ? m.cpuPerSecond / ffmpeg.cpuPerSecond : 0,
                        m.framesOfExpected);
            if (kind != std::string("Floor"))
                state.counters[name + "_vs_floor"] =
                    floor.cpuPerSecond > 0 ? m.cpuPerSecond / floor.cpuPerSecond : 0;
        }
    }
}

} // namespace

BENCHMARK(BM_Scene<Idle>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Scene<Moving>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Ratios)->Iterations(1);
