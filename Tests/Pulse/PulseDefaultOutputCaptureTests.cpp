#include "CapturedAudio.hpp"
#include "Platform/Pulse/PulseCaptureClock.hpp"
#include "Platform/Pulse/PulseDefaultOutputCapture.hpp"
#include "Platform/Pulse/PulseError.hpp"
#include "PulseTestSupport.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
using pulse_test::Collector;
using pulse_test::LoadedModule;
using pulse_test::PrivatePulseServer;
using pulse_test::toneAmplitude;
using pulse_test::TonePlayer;

constexpr double amplitude = 0.25;
constexpr double before = 1000, after = 600;
constexpr const char* stereoSink = " format=float32le rate=48000 channels=2";

PulseDefaultOutputCaptureOptions optionsFor(const PrivatePulseServer& server) {
    PulseDefaultOutputCaptureOptions options;
    options.client.serverName = server.name();
    options.retryInterval = 100ms;
    return options;
}

std::uint64_t now() {
    return systemMonotonicClock()();
}

double seconds(const MediaTime& time) {
    return time.toSeconds();
}

// Waits, with a generous deadline, until the capture records from `source` ("" for none).
bool waitForSource(const PulseDefaultOutputCapture& capture, const std::string& source) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (capture.sourceName() != source) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Some buffer taken at or after `from` (monotonic nanoseconds) carries the tone.
std::function<bool(const std::vector<AudioSampleBuffer>&)> toneAfter(double frequency,
                                                                     std::uint64_t from) {
    return [frequency, from](const std::vector<AudioSampleBuffer>& buffers) {
        for (const AudioSampleBuffer& buffer : buffers) {
            if (buffer.presentationTime >=
                    MediaTime::nanoseconds(static_cast<std::int64_t>(from)) &&
                toneAmplitude(buffer, frequency) > amplitude / 2)
                return true;
        }
        return false;
    };
}

// The median amplitude of the tone over the buffers taken in [from, to) (monotonic seconds).
double medianAmplitude(const std::vector<AudioSampleBuffer>& buffers, double frequency, double from,
                       double to) {
    std::vector<double> amplitudes;
    for (const AudioSampleBuffer& buffer : buffers) {
        const double start = seconds(buffer.presentationTime);
        if (start >= from && start + seconds(buffer.duration()) <= to)
            amplitudes.push_back(toneAmplitude(buffer, frequency));
    }
    if (amplitudes.empty())
        return -1;
    std::sort(amplitudes.begin(), amplitudes.end());
    return amplitudes[amplitudes.size() / 2];
}

// Stamps are when the sound was taken: never later than the buffer reached the handler, beyond
// the lead that a stream's clock lets its line run ahead before it catches up.
void expectTakenBeforeDelivered(Collector& collector) {
    const auto buffers = collector.buffers();
    const auto arrivals = collector.arrivals();
    const std::int64_t lead = PulseCaptureClock::defaultLeadTolerance.count();
    for (std::size_t index = 0; index < buffers.size(); ++index) {
        EXPECT_LE(buffers[index].presentationTime.convertScale(MediaTime::nanosecondScale).value,
                  static_cast<std::int64_t>(arrivals[index]) + lead)
            << "buffer " << index;
    }
}

struct OutputChange {
    const char* what;
    // The sink that is the default output at the start; the other one becomes it.
    const char* first;
    const char* second;
    std::function<void(const std::string& server, LoadedModule& headset)> change;
};

TEST(PulseDefaultOutputCapture, MovesToTheNewDefaultOutputWithItsSoundAtItsTime) {
    const OutputChange changes[] = {
        {"another sink becomes the default", "speakers", "headset",
         [](const std::string& server, LoadedModule&) {
             pulse_test::pactl(server, "set-default-sink headset");
         }},
        {"the recorded sink goes away", "headset", "speakers",
         [](const std::string&, LoadedModule& headset) { headset.unload(); }},
    };
    for (const OutputChange& change : changes) {
        SCOPED_TRACE(change.what);
        const PrivatePulseServer server(
            {std::string("module-null-sink sink_name=speakers") + stereoSink});
        LoadedModule headset(server.name(),
                             std::string("module-null-sink sink_name=headset") + stereoSink);
        pulse_test::pactl(server.name(), std::string("set-default-sink ") + change.first);
        // One tone on each sink: what the capture records tells which sink it hears.
        const TonePlayer first({server.name(), change.first, amplitude, before, 2});
        const TonePlayer second({server.name(), change.second, amplitude, after, 2});

        Collector collector;
        PulseDefaultOutputCapture capture(optionsFor(server), collector.handler());
        capture.start();
        EXPECT_EQ(capture.sourceName(), std::string(change.first) + ".monitor");
        ASSERT_TRUE(collector.waitUntil(toneAfter(before, now())));

        const std::uint64_t changedAt = now();
        change.change(server.name(), headset);
        ASSERT_TRUE(waitForSource(capture, std::string(change.second) + ".monitor"));
        ASSERT_TRUE(collector.waitUntil(toneAfter(after, now() + 300'000'000), 30s));
        capture.stop();
        EXPECT_EQ(capture.moveCount(), 1u);
        EXPECT_EQ(capture.sourceName(), "");

        const auto buffers = collector.buffers();
        pulse_test::expectLaidEndToEnd(buffers);
        expectTakenBeforeDelivered(collector);
        const double changed = static_cast<double>(changedAt) / 1e9;
        const double start = seconds(buffers.front().presentationTime);
        const double end = seconds(buffers.back().presentationTime);
        // Before the change only the first sink is heard, after it the second one.
        EXPECT_NEAR(medianAmplitude(buffers, before, start, changed), amplitude, 0.03);
        EXPECT_LT(medianAmplitude(buffers, after, start, changed), 0.01);
        EXPECT_NEAR(medianAmplitude(buffers, after, end - 0.3, end), amplitude, 0.03);
    }
}

TEST(PulseDefaultOutputCapture, ServerThatComesBackIsRecordedAgainAndTheTimeBetweenIsAGap) {
    PrivatePulseServer server({std::string("module-null-sink sink_name=speakers") + stereoSink});
    Collector collector;
    PulseDefaultOutputCapture capture(optionsFor(server), collector.handler());
    std::optional<TonePlayer> tone(
        std::in_place, pulse_test::ToneOptions{server.name(), "speakers", amplitude, before, 2});
    capture.start();
    ASSERT_TRUE(collector.waitUntil(toneAfter(before, now())));

    const std::uint64_t killedAt = now();
    server.kill();
    tone.reset();
    ASSERT_TRUE(waitForSource(capture, ""));
    // The server stays away for a while, as a desktop's does while it restarts.
    std::this_thread::sleep_for(500ms);
    const std::uint64_t respawnedAt = now();
    server.restart();
    tone.emplace(pulse_test::ToneOptions{server.name(), "speakers", amplitude, after, 2});
    ASSERT_TRUE(waitForSource(capture, "speakers.monitor"));
    ASSERT_TRUE(collector.waitUntil(toneAfter(after, now() + 300'000'000), 30s));
    capture.stop();
    EXPECT_EQ(capture.moveCount(), 1u);

    const auto buffers = collector.buffers();
    pulse_test::expectLaidEndToEnd(buffers);
    expectTakenBeforeDelivered(collector);
    // Nothing is placed in the time the server was away: what came before ends by the loss, what
    // came after starts once the server was back. The stamps' own estimate of the delay is allowed
    // a little either way.
    const auto tolerance = MediaTime::seconds(0.06);
    const auto lost = MediaTime::nanoseconds(static_cast<std::int64_t>(killedAt));
    const auto back = MediaTime::nanoseconds(static_cast<std::int64_t>(respawnedAt));
    bool sawBefore = false, sawAfter = false;
    for (const AudioSampleBuffer& buffer : buffers) {
        const MediaTime end = buffer.presentationTime + buffer.duration();
        const bool earlier = end <= lost + tolerance;
        const bool later = buffer.presentationTime + tolerance >= back;
        EXPECT_TRUE(earlier || later) << "a buffer at " << seconds(buffer.presentationTime)
                                      << " s lies in the server's absence";
        sawBefore = sawBefore || earlier;
        sawAfter = sawAfter || later;
    }
    EXPECT_TRUE(sawBefore);
    EXPECT_TRUE(sawAfter);
}

TEST(PulseDefaultOutputCapture, StartFailsWithoutAServerOrAnOutputAndStopIsHarmless) {
    {
        PulseDefaultOutputCaptureOptions options;
        options.client.serverName = "unix:/nonexistent/wexi/native";
        options.client.timeLimit = 500ms;
        PulseDefaultOutputCapture capture(options, [](AudioSampleBuffer&&) {});
        EXPECT_THROW(capture.start(), PulseError);
        capture.stop();
        EXPECT_EQ(capture.sourceName(), "");
    }
    {
        // A server without a sink has no output to record.
        const PrivatePulseServer server;
        PulseDefaultOutputCapture capture(optionsFor(server), [](AudioSampleBuffer&&) {});
        try {
            capture.start();
            FAIL() << "started without an output";
        } catch (const PulseError& error) {
            EXPECT_EQ(error.kind(), PulseError::Kind::noSuchSource);
        }
        capture.stop();
        capture.stop();
    }
}

} // namespace
} // namespace wexi
