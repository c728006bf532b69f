// Screen capture cost at 1920x1080 and 30 frames a second, against a private Xvfb:
//   Floor          a plain MIT-SHM read of the root window every tick, nothing else
//   Stream         X11ScreenStream, no host window on screen
//   StreamHost     X11ScreenStream leaving out two of this process's windows that cover a quarter
//                  of the screen
//   FFmpeg         the ffmpeg program's x11grab of the same display (raw frames, no encoding)
// in two scenes: "idle" (nothing moves) and "moving" (another process repaints a window under
// everything at 30 frames a second, so every frame really changes). Counters: cpu_per_s is CPU
// seconds per second of capture of the capturing process plus the X server's; frames is frames
// delivered of frames expected. The Ratios run divides each by the floor and by ffmpeg measured
// in the same run. WEXI_BENCH_SECONDS shortens the 10 s captures.

#include "Platform/X11/X11ScreenStream.hpp"
#include "Platform/X11/X11SourceLister.hpp"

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

struct Measurement {
    double cpuPerSecond = 0;
    double xServerPerSecond = 0;
    double framesOfExpected = 0;
};

std::map<std::string, Measurement>& results() {
    static std::map<std::string, Measurement> all;
    return all;
}

// Runs `capture` for the capture time and measures this process's and the server's CPU.
// `capture` returns the frames it delivered; `childCpu` adds the CPU of a capturing child.
Measurement measure(const std::function<long(double seconds, double* childCpu)>& capture) {
    const double seconds = captureSeconds();
    const double serverBefore = processCpuSeconds(server().pid);
    const double selfBefore = selfCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    double childCpu = 0;
    const long frames = capture(seconds, &childCpu);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Measurement m;
    m.xServerPerSecond = (processCpuSeconds(server().pid) - serverBefore) / elapsed;
    m.cpuPerSecond = (selfCpuSeconds() - selfBefore + childCpu) / elapsed + m.xServerPerSecond;
    m.framesOfExpected = static_cast<double>(frames) / (seconds * framesPerSecond);
    return m;
}

long floorCapture(double seconds, double*) {
    xcb_connection_t* c = xcb_connect(server().display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* memory = shmat(id, nullptr, 0);
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    xcb_shm_attach(c, segment, static_cast<std::uint32_t>(id), 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    shmctl(id, IPC_RMID, nullptr);
    long frames = 0;
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / framesPerSecond);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (auto due = std::chrono::steady_clock::now(); due < end; due += interval) {
        std::this_thread::sleep_until(due);
        auto* reply =
            xcb_shm_get_image_reply(c,
                                    xcb_shm_get_image(c, screen->root, 0, 0, width, height, ~0u,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                                    nullptr);
        frames += reply != nullptr;
        std::free(reply);
        benchmark::DoNotOptimize(static_cast<volatile std::uint8_t*>(memory)[0]);
    }
    xcb_disconnect(c);
    shmdt(memory);
    return frames;
}

long streamCapture(double seconds, bool leaveOutHost) {
    wexi::X11ScreenStreamConfiguration configuration;
    configuration.displayName = server().display;
    configuration.displayId = wexi::X11SourceLister(server().display).listDisplays().at(0).id;
    if (leaveOutHost)
        configuration.exclusion.excludedProcessId = getpid();
    std::atomic<long> frames = 0;
    wexi::X11ScreenStream stream(configuration);
    stream.start([&frames](wexi::VideoFrame) { ++frames; }, [](const wexi::X11StreamEnd&) {});
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stream.stop();
    return frames;
}

long ffmpegCapture(double seconds, double* childCpu) {
    char path[] = "/tmp/wexi-x11grab-XXXXXX";
    const int log = mkstemp(path);
    const pid_t pid = spawn({"ffmpeg",
                             "-hide_banner",
                             "-nostdin",
                             "-loglevel",
                             "info",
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
                             "-t",
                             std::to_string(seconds),
                             "-c:v",
                             "rawvideo",
                             "-f",
                             "null",
                             "-"},
                            log);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    *childCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    close(log);
    unlink(path);
    const std::size_t at = text.rfind("frame=");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 6);
}

void report(benchmark::State& state, const std::string& name, const Measurement& m) {
    results()[name] = m;
    state.counters["cpu_per_s"] = m.cpuPerSecond;
    state.counters["xserver_cpu_per_s"] = m.xServerPerSecond;
    state.counters["frames"] = m.framesOfExpected;
}

template <class Scene>
void run(benchmark::State& state, const std::string& name,
         const std::function<long(double, double*)>& capture) {
    for (auto _ : state) {
        Scene scene(server().display);
        std::this_thread::sleep_for(300ms); // let the scene settle
        report(state, name, measure(capture));
    }
}

struct Idle {
    explicit Idle(const std::string&) {}
};
using Moving = Animator;

template <class Scene>
void BM_Floor(benchmark::State& state) {
    run<Scene>(state, std::string("Floor/") + (std::is_same_v<Scene, Idle> ? "idle" : "moving"),
               floorCapture);
}

template <class Scene>
void BM_Stream(benchmark::State& state) {
    run<Scene>(state, std::string("Stream/") + (std::is_same_v<Scene, Idle> ? "idle" : "moving"),
               [](double seconds, double*) { return streamCapture(seconds, false); });
}

template <class Scene>
void BM_StreamHost(benchmark::State& state) {
    run<Scene>(state,
               std::string("StreamHost/") + (std::is_same_v<Scene, Idle> ? "idle" : "moving"),
               [](double seconds, double*) {
                   HostWindows host(server().display);
                   std::this_thread::sleep_for(100ms);
                   return streamCapture(seconds, true);
               });
}

template <class Scene>
void BM_FFmpeg(benchmark::State& state) {
    run<Scene>(state, std::string("FFmpeg/") + (std::is_same_v<Scene, Idle> ? "idle" : "moving"),
               ffmpegCapture);
}

void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    std::printf("\n%-18s %10s %10s %10s %10s\n", "capture", "cpu/s", "vs floor", "vs ffmpeg",
                "frames");
    for (const char* scene : {"idle", "moving"}) {
        const Measurement floor = results()[std::string("Floor/") + scene];
        const Measurement ffmpeg = results()[std::string("FFmpeg/") + scene];
        for (const char* kind : {"Floor", "Stream", "StreamHost", "FFmpeg"}) {
            const std::string name = std::string(kind) + "/" + scene;
            const Measurement m = results()[name];
            std::printf("%-18s %10.4f %10.2f %10.2f %10.3f\n", name.c_str(), m.cpuPerSecond,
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

BENCHMARK(BM_Floor<Idle>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Stream<Idle>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamHost<Idle>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FFmpeg<Idle>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Floor<Moving>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Stream<Moving>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamHost<Moving>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FFmpeg<Moving>)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Ratios)->Iterations(1);
