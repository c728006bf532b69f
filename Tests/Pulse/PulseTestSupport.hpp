#pragma once

// Sound servers for the tests: the shared one that scripts/services.sh starts for the run (a null
// sink, a 440 Hz sine source of amplitude 0.5, a silent source; see Support/TestServers.hpp),
// modules that a test loads into it and unloads
// again, private servers that a test may stop or kill, and a tone player. Tests leave the shared
// server's defaults alone.

#include "Platform/Pulse/PulseServerProbe.hpp"
#include "Support/TemporaryFolder.hpp"
#include "Support/TestServers.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wexi::pulse_test {

namespace fs = std::filesystem;

// The shared server's fixtures.
inline constexpr const char* sineSource = "wexi_sine";
inline constexpr const char* silentSource = "wexi_silent";
inline constexpr double sineAmplitude = 0.5;

inline bool sharedServerReachable() {
    return canConnectToPulseAudio({}, std::chrono::milliseconds(3000));
}

#define WEXI_REQUIRE_PULSE_SERVER()                                                                \
    do {                                                                                           \
        if (::wexi::testing_support::testSoundServer().empty())                                    \
            GTEST_SKIP() << ::wexi::testing_support::noTestSoundServer;                            \
        if (!::wexi::pulse_test::sharedServerReachable())                                          \
            GTEST_SKIP() << "the test sound server " << ::wexi::testing_support::testSoundServer() \
                         << " does not answer";                                                    \
    } while (false)

// A name no other test process uses.
inline std::string uniqueName(const std::string& stem) {
    static std::atomic<int> counter{0};
    return "wexi_test_" + stem + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter.fetch_add(1));
}

// Runs pactl against a server (empty: the default one) and answers its trimmed output; throws
// when it fails.
inline std::string pactl(const std::string& server, const std::string& arguments) {
    const std::string line =
        "pactl " + (server.empty() ? std::string() : "-s '" + server + "' ") + arguments + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run pactl");
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        output += chunk;
    const int status = ::pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    if (status != 0)
        throw std::runtime_error("pactl " + arguments + ": " + output);
    return output;
}

// A module that the test loads, unloaded again when it goes (or when unload() is called).
class LoadedModule {
public:
    LoadedModule(std::string server, const std::string& moduleAndArguments)
        : server_(std::move(server)), index_(pactl(server_, "load-module " + moduleAndArguments)) {}
    ~LoadedModule() { unload(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    // The module went with its server: nothing is unloaded, since a restarted server may have
    // given its number to another module.
    void forget() { index_.clear(); }

    void unload() {
        if (index_.empty())
            return;
        try {
            pactl(server_, "unload-module " + index_);
        } catch (...) {
            // Gone with its server already.
        }
        index_.clear();
    }

private:
    std::string server_;
    std::string index_;
};

// A sink of the test's own and a microphone (a non-monitor source) that records what the sink
// plays, so that a test controls what the microphone hears.
class TestMicrophone {
public:
    explicit TestMicrophone(const std::string& server = {}, int channels = 2)
        : server_(server), channels_(channels), sinkName_(uniqueName("sink")),
          sourceName_(uniqueName("mic")) {
        load();
    }

    const std::string& sinkName() const { return sinkName_; }
    const std::string& sourceName() const { return sourceName_; }
    // Unplugs the microphone (the sink stays), and plugs it in again.
    void unplug() { source_.reset(); }
    void plugIn() { loadSource(); }
    // Loads sink and microphone again under their names, as a sound server that restarted brings
    // its devices back.
    void reload() {
        for (auto* module : {&source_, &sink_}) {
            if (*module)
                (*module)->forget();
            module->reset();
        }
        load();
    }

private:
    void load() {
        sink_.emplace(server_,
                      "module-null-sink sink_name=" + sinkName_ +
                          " format=float32le rate=48000 channels=" + std::to_string(channels_));
        loadSource();
    }
    void loadSource() {
        source_.emplace(server_, "module-remap-source source_name=" + sourceName_ + " master=" +
                                     sinkName_ + ".monitor channels=" + std::to_string(channels_) +
                                     " source_properties=device.description=" + sourceName_);
    }

    std::string server_;
    int channels_;
    std::string sinkName_;
    std::string sourceName_;
    std::optional<LoadedModule> sink_;
    std::optional<LoadedModule> source_;
};

struct ToneOptions {
    std::string server; // empty: the shared server
    std::string sink;
    double amplitude = 0.25;
    double frequency = 1000;
    int channels = 2;
    // False: silence until startSound().
    bool soundAtOnce = true;
    // How much the player writes ahead of the sink. More would ride out longer stalls, but
    // the latency that the player reads for its tone's start grows less exact with it.
    int aheadMilliseconds = 100;
};

// Plays a sine into a sink, in 10 ms blocks, on a thread of its own until destroyed.
class TonePlayer {
public:
    // Returns once the sink renders what the player writes: a null sink that has been idle
    // renders nothing to its monitor for about two seconds after a stream starts on it, and a
    // recording begun in that time would miss the tone's first seconds.
    explicit TonePlayer(ToneOptions options)
        : options_(std::move(options)), sounding_(options_.soundAtOnce),
          thread_([this] { play(); }) {
        waitUntilTheSinkRenders();
    }
    ~TonePlayer() {
        running_ = false;
        thread_.join();
    }
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    void startSound() { sounding_ = true; }
    // When (CLOCK_MONOTONIC nanoseconds) the first block of tone reaches the sink: the moment it
    // was handed to the server plus what was still ahead of it; 0 before.
    std::uint64_t firstSoundAt() const { return firstSoundAt_.load(); }

private:
    void waitUntilTheSinkRenders() const {
        const std::string monitor =
            options_.sink.empty() ? std::string("@DEFAULT_MONITOR@") : options_.sink + ".monitor";
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.fragsize = 480 * sizeof(float);
        int error = 0;
        pa_simple* stream = pa_simple_new(
            options_.server.empty() ? nullptr : options_.server.c_str(), "wexi-test",
            PA_STREAM_RECORD, monitor.c_str(), "tone-check", &spec, nullptr, &attributes, &error);
        if (stream == nullptr)
            return;
        std::vector<float> block(480);
        pa_simple_read(stream, block.data(), block.size() * sizeof(float), &error);
        pa_simple_free(stream);
    }

    void play() {
        // A sound application's player runs ahead of ordinary work, as desktop sound servers
        // arrange for it. At an ordinary priority, a machine at a load of 40 starved the player
        // for 300 ms: the sink ran dry and played on only once the player had refilled it, and
        // the tone came quieter or later than its player had said. Without the right to raise
        // it, the player stays where it is.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -11);
        const int channels = options_.channels;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, static_cast<std::uint8_t>(channels)};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength =
            static_cast<std::uint32_t>(48 * options_.aheadMilliseconds * 4 * channels);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        int error = 0;
        pa_simple* stream = pa_simple_new(
            options_.server.empty() ? nullptr : options_.server.c_str(), "wexi-test",
            PA_STREAM_PLAYBACK, options_.sink.c_str(), "tone", &spec, nullptr, &attributes, &error);
        if (stream == nullptr)
            return;
        constexpr int frames = 480;
        std::vector<float> block(static_cast<std::size_t>(frames * channels));
        long long position = 0;
        while (running_) {
            const bool sounding = sounding_.load();
            for (int frame = 0; frame < frames; ++frame, ++position) {
                const double value =
                    sounding
                        ? options_.amplitude * std::sin(2 * M_PI * options_.frequency *
                                                        static_cast<double>(position) / 48000.0)
                        : 0.0;
                for (int channel = 0; channel < channels; ++channel)
                    block[static_cast<std::size_t>(frame * channels + channel)] =
                        static_cast<float>(value);
            }
            if (sounding && firstSoundAt_.load() == 0) {
                // The block plays once what the player wrote ahead has played: that is the
                // tone's start, whatever the player's buffer held at that moment.
                const pa_usec_t ahead = pa_simple_get_latency(stream, &error);
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                firstSoundAt_ = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
                                static_cast<std::uint64_t>(now.tv_nsec) +
                                (ahead == static_cast<pa_usec_t>(-1) ? 0 : ahead * 1000ull);
            }
            if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0)
                break;
        }
        pa_simple_free(stream);
    }

    const ToneOptions options_;
    std::atomic<bool> running_{true};
    std::atomic<bool> sounding_;
    std::atomic<std::uint64_t> firstSoundAt_{0};
    std::thread thread_;
};

// Feeds a module-pipe-source through its pipe, paced on the monotonic clock at a rate a set
// number of parts a million off the nominal 48 kHz: a source whose clock runs that much fast
// (above zero) or slow. The audio is silence with a one-frame click of full scale at the start of
// every second of the feeder's own clock, so that a test can find the clicks again and compare
// their stamps with when they were fed.
class SkewedPipeFeeder {
public:
    SkewedPipeFeeder(const std::string& fifo, double partsPerMillion)
        : framesPerSecond_(48'000.0 * (1 + partsPerMillion * 1e-6)),
          descriptor_(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)) {
        if (descriptor_ < 0)
            throw std::runtime_error("cannot open the pipe " + fifo);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        start_ = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
                 static_cast<std::uint64_t>(now.tv_nsec);
        thread_ = std::thread([this] { feed(); });
    }
    ~SkewedPipeFeeder() {
        running_ = false;
        thread_.join();
        ::close(descriptor_);
    }
    SkewedPipeFeeder(const SkewedPipeFeeder&) = delete;
    SkewedPipeFeeder& operator=(const SkewedPipeFeeder&) = delete;

    // When (CLOCK_MONOTONIC nanoseconds) the feeder's clock began: click k was fed k seconds
    // later.
    std::uint64_t start() const { return start_; }

private:
    void feed() {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -11);
        const auto clickEvery = static_cast<long long>(std::llround(framesPerSecond_));
        long long fed = 0;
        std::vector<float> block;
        while (running_) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double elapsed =
                static_cast<double>(static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
                                    static_cast<std::uint64_t>(now.tv_nsec) - start_) *
                1e-9;
            const auto due = static_cast<long long>(elapsed * framesPerSecond_);
            if (due > fed) {
                block.assign(static_cast<std::size_t>(due - fed), 0.0f);
                for (long long frame = fed; frame < due; ++frame) {
                    if (frame % clickEvery == 0)
                        block[static_cast<std::size_t>(frame - fed)] = 1.0f;
                }
                const auto* bytes = reinterpret_cast<const char*>(block.data());
                std::size_t left = block.size() * sizeof(float);
                while (left > 0) {
                    const ssize_t written = ::write(descriptor_, bytes, left);
                    if (written <= 0)
                        return;
                    bytes += written;
                    left -= static_cast<std::size_t>(written);
                }
                fed = due;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const double framesPerSecond_;
    const int descriptor_;
    std::uint64_t start_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A sound server of the test's own, on a socket in a fresh folder, with the given modules loaded
// at start. The test may stop (SIGSTOP), continue or kill it; it is killed when it goes.
class PrivatePulseServer {
public:
    explicit PrivatePulseServer(std::vector<std::string> modules = {})
        : modules_(std::move(modules)) {
        fs::create_directories(folder_ / "run");
        socket_ = (folder_ / "native").string();
        spawn();
    }
    ~PrivatePulseServer() { kill(); }
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    std::string name() const { return "unix:" + socket_; }
    void suspend() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // A new server on the same socket, with the same modules.
    void restart() {
        kill();
        spawn();
    }

private:
    void spawn() {
        std::vector<std::string> arguments = {"pulseaudio",
                                              "-n",
                                              "--daemonize=no",
                                              "--use-pid-file=no",
                                              "--exit-idle-time=-1",
                                              "--disallow-exit",
                                              "--disable-shm=yes",
                                              "--log-target=stderr",
                                              "--log-level=error",
                                              "-L",
                                              "module-native-protocol-unix socket=" + socket_ +
                                                  " auth-anonymous=1"};
        for (const std::string& module : modules_) {
            arguments.push_back("-L");
            arguments.push_back(module);
        }
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            if (!text.starts_with("HOME=") && !text.starts_with("XDG_RUNTIME_DIR=") &&
                !text.starts_with("PULSE_SERVER="))
                environment.push_back(text);
        }
        environment.push_back("HOME=" + folder_.string());
        environment.push_back("XDG_RUNTIME_DIR=" + (folder_ / "run").string());
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot start pulseaudio");
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (canConnectToPulseAudio(name(), std::chrono::milliseconds(500)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill();
        throw std::runtime_error("the private sound server did not come up");
    }

    std::vector<std::string> modules_;
    const testing_support::TemporaryFolder scratch_{"pulse"};
    const fs::path folder_ = scratch_.path();
    std::string socket_;
    pid_t pid_ = -1;
};

} // namespace wexi::pulse_test
