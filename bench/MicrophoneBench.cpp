// What a microphone costs, against the sound server that scripts/test starts. Each figure comes
// with its peer measured in the same run:
// - CPU per second of one microphone captured into an AAC side file, and of the level preview,
//   as a share of one core (goal: each under 1 %), beside parec recording the same source to
//   /dev/null (the sound server's own command-line recorder, which does no work on the audio).
//   The microphone is a test source that hears noise played by pacat in a process of its own, so
//   that it delivers steadily and none of the playing counts against the recorder;
// - the time from a tone's first sample reaching the source to the first buffer that holds it
//   (goal: under 50 ms, median), beside a plain libpulse-simple reader with the same 10 ms
//   fragments, both measured from the moment the tone player hands its first tone block over.
//
// Run by hand with the sound server up: build/bench/bench_MicrophoneBench.

#include "Platform/Base/MonotonicClock.hpp"
#include "Pulse/PulseTestSupport.hpp"
#include "RecorderMacCore/Microphone/MicrophoneCapture.hpp"
#include "RecorderMacCore/Microphone/MicrophoneDeviceCatalog.hpp"
#include "RecorderMacCore/Microphone/MicrophonePreviewMonitor.hpp"
#include "RecorderMacCore/Microphone/SystemMicrophoneCaptureSessionFactory.hpp"
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "WexiRecorderMac/Devices/PulseAudioDevices.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace wexi;

constexpr auto measured = 5s;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double wallSeconds() {
    return static_cast<double>(monotonicNowNanoseconds()) / 1e9;
}

// parec recording the source to /dev/null for the span: its CPU seconds.
double parecCpuSeconds(const std::string& source, std::chrono::seconds span) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string device = "--device=" + source;
    std::vector<char*> argv = {const_cast<char*>("parec"),
                               device.data(),
                               const_cast<char*>("--format=float32le"),
                               const_cast<char*>("--rate=48000"),
                               const_cast<char*>("--raw"),
                               nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "parec", &actions, nullptr, argv.data(), environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(span);
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Plays white noise (16-bit samples from /dev/urandom) into a sink from a pacat process.
class NoisePlayer {
public:
    explicit NoisePlayer(const std::string& sink) {
        std::string device = "--device=" + sink;
        std::vector<char*> argv = {const_cast<char*>("pacat"),
                                   const_cast<char*>("--playback"),
                                   device.data(),
                                   const_cast<char*>("--format=s16le"),
                                   const_cast<char*>("--rate=48000"),
                                   const_cast<char*>("--channels=1"),
                                   const_cast<char*>("--raw"),
                                   const_cast<char*>("--latency-msec=20"),
                                   const_cast<char*>("/dev/urandom"),
                                   nullptr};
        if (posix_spawnp(&pid_, "pacat", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~NoisePlayer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    NoisePlayer(const NoisePlayer&) = delete;
    NoisePlayer& operator=(const NoisePlayer&) = delete;

private:
    pid_t pid_ = -1;
};

void report(benchmark::State& state, double ourCpu, double wall, double peerCpu) {
    const double seconds = std::chrono::duration<double>(measured).count();
    state.counters["cpu_pct_of_core"] = ourCpu / wall * 100;
    state.counters["parec_cpu_pct_of_core"] = peerCpu / seconds * 100;
    state.counters["ratio_vs_parec"] = peerCpu > 0 ? (ourCpu / wall) / (peerCpu / seconds) : 0;
}

void BM_MicrophoneIntoSideFile(benchmark::State& state) {
    if (!pulse_test::sharedServerReachable()) {
        state.SkipWithError("no sound server");
        return;
    }
    const testing_support::TemporaryFolder scratch("bench");
    const fs::path& folder = scratch.path();
    const pulse_test::TestMicrophone microphone({}, 1);
    const NoisePlayer noise(microphone.sinkName());
    for (auto _ : state) {
        const auto audio = PulseAudio::make();
        auto sink = std::make_shared<AudioSidecarWriter>(
            folder / "microphone.caf", AudioSource::microphone, ChannelPolicy::firstChannelMono);
        MicrophoneCapture::Collaborators collaborators;
        collaborators.writer = sink;
        collaborators.deliveryQueue =
            std::make_shared<SerialQueue>(serialQueueLabel(QueueLabelSuffix::capture));
        collaborators.deviceID = microphone.sourceName();
        collaborators.sessionFactory =
            std::make_shared<SystemMicrophoneCaptureSessionFactory>(audio.devices, audio.devices);
        collaborators.deviceSnapshot = MicrophoneDeviceCatalog(audio.devices).snapshotProvider();
        const auto capture = MicrophoneCapture::create(std::move(collaborators));
        capture->start();
        std::this_thread::sleep_for(2s); // audio flows and the encoder is warm
        const double cpu = processCpuSeconds();
        const double wall = wallSeconds();
        std::this_thread::sleep_for(measured);
        const double ourCpu = processCpuSeconds() - cpu;
        const double ourWall = wallSeconds() - wall;
        capture->stop();
        sink->close();
        report(state, ourCpu, ourWall, parecCpuSeconds(microphone.sourceName(), measured));
    }
}
BENCHMARK(BM_MicrophoneIntoSideFile)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LevelPreview(benchmark::State& state) {
    if (!pulse_test::sharedServerReachable()) {
        state.SkipWithError("no sound server");
        return;
    }
    const pulse_test::TestMicrophone microphone({}, 1);
    const NoisePlayer noise(microphone.sinkName());
    for (auto _ : state) {
        const auto monitor = makeMicrophonePreview(PulseAudio::make());
        std::atomic<int> levels{0};
        monitor->setEventSink([&](const MicrophonePreviewEvent& event) {
            if (event.kind == MicrophonePreviewEvent::Kind::level)
                ++levels;
        });
        monitor->start(microphone.sourceName(), "preview_bench");
        std::this_thread::sleep_for(2s); // the test source's first audio takes a moment
        const int levelsBefore = levels.load();
        const double cpu = processCpuSeconds();
        const double wall = wallSeconds();
        std::this_thread::sleep_for(measured);
        const double ourCpu = processCpuSeconds() - cpu;
        const double ourWall = wallSeconds() - wall;
        const int levelsDuring = levels.load() - levelsBefore;
        monitor->shutdown();
        report(state, ourCpu, ourWall, parecCpuSeconds(microphone.sourceName(), measured));
        state.counters["levels_per_s"] = levelsDuring / ourWall;
    }
}
BENCHMARK(BM_LevelPreview)->Iterations(1)->Unit(benchmark::kSecond);

bool loud(const float* samples, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
        if (std::fabs(samples[index]) > 0.05f)
            return true;
    }
    return false;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds from the tone player's first tone block to the first loud buffer that the
// recorder's stream delivers.
double recorderLatency(const pulse_test::TestMicrophone& microphone,
                       const std::shared_ptr<PulseAudioCaptureDevices>& devices) {
    std::mutex mutex;
    std::condition_variable heard;
    std::uint64_t heardAt = 0;
    auto stream = devices->openAudioCaptureStream(
        AudioCaptureStreamRequest::microphone(microphone.sourceName()),
        [&](AudioSampleBuffer&& buffer) {
            const std::uint64_t now = monotonicNowNanoseconds();
            if (!loud(buffer.floatPlane(0),
                      static_cast<std::size_t>(buffer.frameCount * buffer.channels)))
                return;
            const std::lock_guard lock(mutex);
            if (heardAt == 0)
                heardAt = now;
            heard.notify_all();
        });
    stream->start();
    pulse_test::TonePlayer tone({{}, microphone.sinkName(), 0.5, 1000, 2, false, 20});
    std::this_thread::sleep_for(300ms);
    tone.startSound();
    std::unique_lock lock(mutex);
    heard.wait_for(lock, 2s, [&] { return heardAt != 0; });
    lock.unlock();
    stream->stop();
    return heardAt == 0 || tone.firstSoundAt() == 0
               ? -1
               : static_cast<double>(heardAt - tone.firstSoundAt()) / 1e6;
}

// The same through libpulse-simple, reading 10 ms at a time with 10 ms fragments.
double simpleReaderLatency(const pulse_test::TestMicrophone& microphone) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = 480 * 2 * 4;
    int error = 0;
    pa_simple* reader =
        pa_simple_new(nullptr, "wexi-bench", PA_STREAM_RECORD, microphone.sourceName().c_str(),
                      "peer", &spec, nullptr, &attributes, &error);
    if (reader == nullptr)
        return -1;
    pulse_test::TonePlayer tone({{}, microphone.sinkName(), 0.5, 1000, 2, false, 20});
    std::vector<float> block(480 * 2);
    const std::uint64_t until = monotonicNowNanoseconds() + 2'300'000'000ull;
    bool started = false;
    std::uint64_t heardAt = 0;
    const std::uint64_t startAt = monotonicNowNanoseconds() + 300'000'000ull;
    while (monotonicNowNanoseconds() < until) {
        if (pa_simple_read(reader, block.data(), block.size() * sizeof(float), &error) < 0)
            break;
        const std::uint64_t now = monotonicNowNanoseconds();
        if (!started && now >= startAt) {
            tone.startSound();
            started = true;
        }
        if (started && loud(block.data(), block.size())) {
            heardAt = now;
            break;
        }
    }
    pa_simple_free(reader);
    return heardAt == 0 || tone.firstSoundAt() == 0
               ? -1
               : static_cast<double>(heardAt - tone.firstSoundAt()) / 1e6;
}

void BM_ToneToFirstBuffer(benchmark::State& state) {
    if (!pulse_test::sharedServerReachable()) {
        state.SkipWithError("no sound server");
        return;
    }
    const pulse_test::TestMicrophone microphone;
    const auto audio = PulseAudio::make();
    for (auto _ : state) {
        std::vector<double> ours;
        std::vector<double> peer;
        for (int round = 0; round < 9; ++round) {
            ours.push_back(recorderLatency(microphone, audio.devices));
            peer.push_back(simpleReaderLatency(microphone));
        }
        state.counters["latency_ms_median"] = median(ours);
        state.counters["simple_reader_ms_median"] = median(peer);
        state.counters["ratio_vs_simple_reader"] =
            median(peer) > 0 ? median(ours) / median(peer) : 0;
    }
}
BENCHMARK(BM_ToneToFirstBuffer)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
