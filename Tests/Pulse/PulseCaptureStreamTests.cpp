#include "CapturedAudio.hpp"
#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/Pulse/PulseCaptureClock.hpp"
#include "Platform/Pulse/PulseCaptureStream.hpp"
#include "Platform/Pulse/PulseError.hpp"
#include "PulseTestSupport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
using pulse_test::Collector;
using pulse_test::expectLaidEndToEnd;
using pulse_test::LoadedModule;
using pulse_test::PrivatePulseServer;
using pulse_test::SkewedPipeFeeder;
using pulse_test::TonePlayer;

// RMS of one channel over the buffers, leaving out the first `skipSeconds`.
double rms(const std::vector<AudioSampleBuffer>& buffers, int channel, double skipSeconds = 0) {
    double sum = 0;
    long long count = 0;
    double seen = 0;
    for (const auto& buffer : buffers) {
        seen += buffer.duration().toSeconds();
        if (seen <= skipSeconds)
            continue;
        const float* samples = buffer.floatPlane(0);
        for (int frame = 0; frame < buffer.frameCount; ++frame) {
            const double value = samples[frame * buffer.channels + channel];
            sum += value * value;
            ++count;
        }
    }
    return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

TEST(PulseCaptureStream, RecordsTheSourceAsFloatAtTheAskedRateInItsOwnChannelsOnTheMonotonicClock) {
    WEXI_REQUIRE_PULSE_SERVER();
    Collector collector;
    PulseCaptureStreamOptions options;
    options.sourceName = pulse_test::sineSource;
    PulseCaptureStream stream(options, collector.handler());
    const std::uint64_t before = monotonicNowNanoseconds();
    stream.start();
    ASSERT_TRUE(collector.waitForAudio(0.5));
    stream.stop();

    EXPECT_EQ(stream.sourceName(), pulse_test::sineSource);
    EXPECT_EQ(stream.channels(), 1);
    const auto buffers = collector.buffers();
    for (const auto& buffer : buffers) {
        ASSERT_EQ(buffer.format, AudioSampleFormat::float32Interleaved);
        ASSERT_EQ(buffer.sampleRate, 48'000);
        ASSERT_EQ(buffer.channels, 1);
        ASSERT_TRUE(buffer.dataMatchesFormat());
        // Small buffers: 10 ms or less, although the sine source works in larger blocks.
        ASSERT_LE(buffer.frameCount, 480);
    }
    // Stamped on the monotonic clock when captured: no further back than the sine source's
    // two-second blocks reach, and never ahead of the clock by more than the clock's tolerance
    // (the sine source makes its blocks ahead of time).
    EXPECT_GE(buffers.front().presentationTime.value + 2'500'000'000,
              static_cast<std::int64_t>(before));
    EXPECT_LE(buffers.back().presentationTime.value,
              static_cast<std::int64_t>(monotonicNowNanoseconds()) +
                  PulseCaptureClock::defaultLeadTolerance.count());
    expectLaidEndToEnd(buffers);
    // The shared sine source plays at amplitude 0.5.
    EXPECT_NEAR(rms(buffers, 0, 0.1), pulse_test::sineAmplitude / std::sqrt(2.0), 0.01);
}

TEST(PulseCaptureStream, AskedChannelCountIsWhatTheBuffersCarry) {
    WEXI_REQUIRE_PULSE_SERVER();
    Collector collector;
    PulseCaptureStreamOptions options;
    options.sourceName = pulse_test::sineSource;
    options.channels = 2;
    PulseCaptureStream stream(options, collector.handler());
    stream.start();
    ASSERT_TRUE(collector.waitForAudio(0.2));
    stream.stop();
    EXPECT_EQ(stream.channels(), 2);
    EXPECT_EQ(collector.buffers().front().channels, 2);
}

TEST(PulseCaptureStream, SystemAudioIsTheDefaultSinksMonitorAndATonePlayedThereKeepsItsLevel) {
    const PrivatePulseServer server(
        {"module-null-sink sink_name=speakers format=float32le rate=48000 channels=2"});
    Collector collector;
    PulseCaptureStreamOptions options;
    options.client.serverName = server.name();
    options.sourceName = PulseCaptureStream::defaultMonitorSource;
    options.channels = 2;
    PulseCaptureStream stream(options, collector.handler());
    stream.start();
    EXPECT_EQ(stream.sourceName(), "speakers.monitor");

    constexpr double amplitude = 0.25;
    const TonePlayer tone({server.name(), "speakers", amplitude, 1000, 2});
    ASSERT_TRUE(collector.waitForAudio(1.5));
    stream.stop();
    const auto buffers = collector.buffers();
    expectLaidEndToEnd(buffers);
    EXPECT_EQ(stream.gapCount(), 0u) << "a steady source leaves no gaps";
    const double expected = 20 * std::log10(amplitude / std::sqrt(2.0));
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_NEAR(20 * std::log10(rms(buffers, channel, 0.5)), expected, 1.0);
}

TEST(PulseCaptureStream, UnknownSourceIsNamedAsSuch) {
    WEXI_REQUIRE_PULSE_SERVER();
    PulseCaptureStreamOptions options;
    options.sourceName = pulse_test::uniqueName("missing");
    PulseCaptureStream stream(options, [](AudioSampleBuffer&&) {});
    try {
        stream.start();
        FAIL() << "started on a source that does not exist";
    } catch (const PulseError& error) {
        EXPECT_EQ(error.kind(), PulseError::Kind::noSuchSource);
    }
    EXPECT_FALSE(stream.isRunning());
}

TEST(PulseCaptureStream, UnreachableServerFailsTheConstruction) {
    PulseCaptureStreamOptions options;
    options.client.serverName = "unix:/nonexistent/wexi/native";
    options.sourceName = "anything";
    EXPECT_THROW(PulseCaptureStream(options, [](AudioSampleBuffer&&) {}), PulseError);
}

TEST(PulseCaptureStream, StreamStaysOnItsSourceAndEndsOnceWhenTheSourceIsUnloaded) {
    WEXI_REQUIRE_PULSE_SERVER();
    const std::string name = pulse_test::uniqueName("source");
    LoadedModule source({}, "module-null-source source_name=" + name);
    Collector collector;
    PulseCaptureStreamOptions options;
    options.sourceName = name;
    PulseCaptureStream stream(options, collector.handler(), collector.endHandler());
    stream.start();
    ASSERT_TRUE(collector.waitForAudio(0.1));

    source.unload();
    ASSERT_TRUE(collector.waitForEnd());
    EXPECT_FALSE(stream.isRunning());
    const std::size_t afterEnd = collector.count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(collector.count(), afterEnd);
    stream.stop();
    EXPECT_EQ(collector.ends(), 1);
}

TEST(PulseCaptureStream, NothingArrivesOnceStopHasReturnedAndItCanStartAgain) {
    WEXI_REQUIRE_PULSE_SERVER();
    Collector collector;
    PulseCaptureStreamOptions options;
    options.sourceName = pulse_test::silentSource;
    PulseCaptureStream stream(options, collector.handler());
    stream.start();
    ASSERT_TRUE(collector.waitForAudio(0.1));
    stream.stop();
    stream.stop();
    const std::size_t stopped = collector.count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(collector.count(), stopped);

    stream.start();
    EXPECT_TRUE(collector.waitForAudio(0.3));
    EXPECT_TRUE(stream.isRunning());
}

// On a busy machine the stream's own thread runs behind: audio the server captured before the
// stop still waits in its queue or on the connection when the stop is asked for. A recording's
// stream takes it in first, within its tail wait; a server that stalls holds the stop no longer
// than that, and nothing comes once stop has returned.
TEST(PulseCaptureStream, StopWithATailWaitKeepsWhatTheServerCapturedBeforeIt) {
    struct Case {
        const char* what;
        bool serverStalls;
    };
    for (const Case& c : {Case{"a reader that fell behind", false},
                          Case{"a server that stalls at the stop", true}}) {
        SCOPED_TRACE(c.what);
        PrivatePulseServer server({"module-null-sink sink_name=speakers rate=48000 channels=2"});
        std::atomic<int> delivered{0};
        std::atomic<bool> behind{false};
        Collector collector;
        PulseCaptureStreamOptions options;
        options.client.serverName = server.name();
        options.sourceName = "speakers.monitor";
        options.channels = 2;
        options.tailWait = 1s;
        PulseCaptureStream stream(options, [&, keep = collector.handler()](AudioSampleBuffer&& b) {
            keep(std::move(b));
            // Once, the reader is held up for 400 ms, as a starved thread is.
            if (delivered.fetch_add(1) == 30) {
                behind = true;
                std::this_thread::sleep_for(400ms);
            }
        });
        stream.start();
        if (c.serverStalls) {
            ASSERT_TRUE(collector.waitForAudio(0.1));
            server.suspend();
        } else {
            for (int wait = 0; wait < 1000 && !behind; ++wait)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(behind.load());
            std::this_thread::sleep_for(200ms);
        }
        const auto stopAsked = static_cast<std::int64_t>(monotonicNowNanoseconds());
        stream.stop();
        const auto stopped = static_cast<std::int64_t>(monotonicNowNanoseconds());
        server.resume();
        const std::size_t count = collector.count();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(collector.count(), count);

        const auto buffers = collector.buffers();
        ASSERT_FALSE(buffers.empty());
        expectLaidEndToEnd(buffers);
        if (c.serverStalls) {
            EXPECT_LT(stopped - stopAsked, 3'000'000'000) << "the wait is bounded";
        } else {
            // The stamps place each buffer within a fragment (10 ms) of its capture.
            const std::int64_t end =
                (buffers.back().presentationTime + buffers.back().duration()).value;
            EXPECT_GE(end, stopAsked - 20'000'000)
                << "the audio ends " << (stopAsked - end) / 1'000'000 << " ms before the stop";
        }
    }
}

TEST(PulseCaptureStream, AudioLostWhileTheReaderWasLateShowsAsAGapNeverAsOldData) {
    WEXI_REQUIRE_PULSE_SERVER();
    // A sink of the test's own, playing in small blocks: its monitor delivers audio steadily.
    const pulse_test::TestMicrophone microphone;
    const TonePlayer tone({{}, microphone.sinkName(), 0.25, 1000, 2});
    std::mutex mutex;
    std::vector<AudioSampleBuffer> buffers;
    std::atomic<int> delivered{0};
    PulseCaptureStreamOptions options;
    options.sourceName = microphone.sinkName() + ".monitor";
    options.queueLimit = 200ms;
    PulseCaptureStream stream(options, [&](AudioSampleBuffer&& buffer) {
        {
            const std::lock_guard lock(mutex);
            buffers.push_back(std::move(buffer));
        }
        // The reader falls behind by a second once: far more than the server keeps for it.
        if (delivered.fetch_add(1) == 10)
            std::this_thread::sleep_for(1s);
    });
    stream.start();
    for (int wait = 0; wait < 600 && delivered.load() < 150; ++wait)
        std::this_thread::sleep_for(10ms);
    stream.stop();
    // Asked before the test's lock is taken: the stream's own lock is held around every buffer
    // it hands to the callback above, which takes the test's lock.
    const auto gapsCounted = stream.gapCount();

    const std::lock_guard lock(mutex);
    ASSERT_GT(buffers.size(), 20u);
    expectLaidEndToEnd(buffers);
    // The stamps leave room for what was lost, and nothing stands in for it: the audio
    // delivered and the gaps add up to the time spanned.
    double gaps = 0;
    double total = 0;
    for (std::size_t index = 0; index < buffers.size(); ++index) {
        total += buffers[index].duration().toSeconds();
        if (index == 0)
            continue;
        const MediaTime previousEnd =
            buffers[index - 1].presentationTime + buffers[index - 1].duration();
        gaps += std::max(0.0, (buffers[index].presentationTime - previousEnd).toSeconds());
    }
    const double span = (buffers.back().presentationTime + buffers.back().duration() -
                         buffers.front().presentationTime)
                            .toSeconds();
    EXPECT_GE(gapsCounted, 1u);
    EXPECT_GT(gaps, 0.5) << "delivered " << total << " s over " << span << " s";
    EXPECT_NEAR(total + gaps, span, 0.001);
}

// A sound card or USB microphone whose clock runs a thousandth fast or slow puts its sound, counted
// at the nominal rate, a millisecond a second away from the pictures. Its audio follows the
// monotonic clock instead: the clicks such a source makes once a second of its own clock keep
// their distance from when they were made, once the stream has learnt the source's rate (a few
// tens of seconds; a recording's first minute already stays within a few milliseconds), and lie a
// second apart, none of the audio between them left out.
//
// A busy process may read a stream's first audio late, when only its first fragment has come in:
// that fragment then looks newer than it is, and the stream starts out well ahead of the capture
// times. The third source is read so, 100 ms late: it is brought back within the capture clock's
// tolerance and then holds there, rather than losing a fragment every few seconds for good.
TEST(PulseCaptureStream, SourceWhoseClockRunsFastOrSlowKeepsPaceWithTheMonotonicClock) {
    // This measures stamps to the millisecond. The race checker slows the stream's thread and the
    // pipe's feeder several times over, and on a busy machine that alone moved the first clicks
    // by 30 ms (2 of 4 runs with every core busy; 0 of 4 in the plain build beside the same load).
    // The stream's threading is checked by the other tests here.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "timing to the millisecond is not measured under the race checker";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "timing to the millisecond is not measured under the race checker";
#endif
#endif
    constexpr double seconds = 100;
    struct Case {
        const char* source;
        double partsPerMillion;
        std::chrono::nanoseconds firstReadLate;
        // From when on (seconds) the clicks keep their place.
        double settled;
    };
    const std::array cases = {Case{"fast", 1000, 0ns, 40}, Case{"slow", -1000, 0ns, 40},
                              Case{"fast_read_late", 1000, 100ms, 70}};
    const testing_support::TemporaryFolder folder("pipes");
    std::vector<std::string> modules;
    for (const Case& c : cases) {
        modules.push_back(std::string("module-pipe-source source_name=") + c.source +
                          " file=" + (folder.path() / c.source).string() +
                          " format=float32le rate=48000 channels=1");
    }
    const PrivatePulseServer server(modules);

    struct Run {
        std::mutex mutex;
        // When each click was captured, by the stream's stamps.
        std::vector<std::int64_t> clicks;
        std::unique_ptr<SkewedPipeFeeder> feeder;
        std::unique_ptr<PulseCaptureStream> stream;
    };
    std::array<Run, cases.size()> runs;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        Run& run = runs[index];
        run.feeder = std::make_unique<SkewedPipeFeeder>(
            (folder.path() / cases[index].source).string(), cases[index].partsPerMillion);
        PulseCaptureStreamOptions options;
        options.client.serverName = server.name();
        options.sourceName = cases[index].source;
        if (cases[index].firstReadLate > 0ns) {
            // The first reading of the clock is the first fragment's arrival.
            options.clock = [late = std::make_shared<std::atomic<bool>>(true),
                             by = static_cast<std::uint64_t>(cases[index].firstReadLate.count())] {
                return systemMonotonicClock()() + (late->exchange(false) ? by : 0);
            };
        }
        run.stream = std::make_unique<PulseCaptureStream>(options, [&run](AudioSampleBuffer&& b) {
            const float* samples = b.floatPlane(0);
            const std::lock_guard lock(run.mutex);
            for (int frame = 0; frame < b.frameCount; ++frame) {
                const std::int64_t at =
                    b.presentationTime.value + std::int64_t{frame} * 1'000'000'000 / 48'000;
                if (std::abs(samples[frame]) > 0.3f &&
                    (run.clicks.empty() || at - run.clicks.back() > 500'000'000))
                    run.clicks.push_back(at);
            }
        });
        run.stream->start();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (Run& run : runs)
        run.stream->stop();

    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].source);
        Run& run = runs[index];
        const std::lock_guard lock(run.mutex);
        const auto start = static_cast<std::int64_t>(run.feeder->start());
        // How far each click's stamp lies from when it was fed, in milliseconds.
        std::vector<double> offsets;
        std::vector<double> settledOffsets;
        // How far each settled click lies from a second after the one before, in milliseconds.
        std::vector<double> settledSpacings;
        std::string trace;
        for (std::size_t click = 0; click < run.clicks.size(); ++click) {
            const std::int64_t at = run.clicks[click];
            const std::int64_t second = (at - start + 500'000'000) / 1'000'000'000;
            const double offset = static_cast<double>(at - start - second * 1'000'000'000) / 1e6;
            trace += std::to_string(second) + "s:" + std::to_string(std::lround(offset)) + " ";
            offsets.push_back(offset);
            if (static_cast<double>(second) < cases[index].settled)
                continue;
            settledOffsets.push_back(offset);
            if (click > 0)
                settledSpacings.push_back(
                    static_cast<double>(at - run.clicks[click - 1] - 1'000'000'000) / 1e6);
        }
        ASSERT_GE(settledOffsets.size(),
                  static_cast<std::size_t>(seconds - cases[index].settled - 5))
            << trace;
        // While the rate is learnt the offset moves a little; never far from where it began.
        if (cases[index].firstReadLate == 0ns) {
            for (const double offset : offsets)
                ASSERT_NEAR(offset, offsets.front(), 20.0) << "the clicks' offsets (ms): " << trace;
        } else {
            for (const double offset : settledOffsets)
                ASSERT_LT(std::abs(offset), 40.0) << "the clicks' offsets (ms): " << trace;
        }
        const auto [least, most] =
            std::minmax_element(settledOffsets.begin(), settledOffsets.end());
        EXPECT_LE(*most - *least, 6.0) << "the clicks' offsets (ms): " << trace;
        for (const double spacing : settledSpacings)
            EXPECT_NEAR(spacing, 0.0, 0.5) << "the clicks' offsets (ms): " << trace;
    }
}

} // namespace
} // namespace wexi
