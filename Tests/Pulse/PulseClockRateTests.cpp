#include "Platform/Pulse/PulseClockRate.hpp"
#include "Platform/Pulse/PulseRateResampler.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

constexpr std::int64_t second = 1'000'000'000;

// A source whose clock runs `partsPerMillion` off, reported on every quarter second as the
// server does, each report read late by up to `lateMs` (now and then four times that) by a
// busy process. Frame n was truly captured at start + n / (48 kHz * (1 + ppm)).
struct SkewedReports {
    double partsPerMillion;
    double lateMs;
    std::int64_t start = 1'000 * second;
    std::uint32_t noise = 12345;

    double framesPerSecond() const { return 48'000.0 * (1 + partsPerMillion * 1e-6); }
    std::int64_t truth(double frames) const {
        return start + std::llround(frames / framesPerSecond() * 1e9);
    }
    // Feeds the reports of the seconds [from, to).
    void feed(PulseClockRate& rate, double from, double to) {
        for (double at = from; at < to; at += 0.25) {
            noise = noise * 1'103'515'245u + 12'345u;
            const double spread = static_cast<double>((noise >> 8) % 1000) / 1000.0;
            const double late = lateMs * spread * ((noise >> 20) % 10 == 0 ? 4 : 1);
            const auto frames = static_cast<std::int64_t>(at * framesPerSecond());
            rate.add(truth(static_cast<double>(frames)) + std::llround(late * 1e6), frames);
        }
    }
};

TEST(PulseClockRate, LearnsHowFastTheSourcesClockRunsThroughReportsReadLate) {
    for (const double ppm : {1000.0, -1000.0, 109.0, 0.0}) {
        SCOPED_TRACE(ppm);
        PulseClockRate rate(48'000);
        SkewedReports reports{ppm, 15};
        reports.feed(rate, 0, 6);
        // Too short a stretch to tell a clock's error from the readings' jitter.
        EXPECT_EQ(rate.ratio(), 1.0);
        EXPECT_FALSE(rate.capturedAt(0).has_value());
        reports.feed(rate, 6, 180);
        EXPECT_NEAR((rate.ratio() - 1) * 1e6, ppm, 15);
        // When a frame was captured, by the line: as the earliest readings tell, within the
        // jitter that even they keep.
        const double frames = 179 * reports.framesPerSecond();
        ASSERT_TRUE(rate.capturedAt(frames).has_value());
        EXPECT_NEAR(static_cast<double>(*rate.capturedAt(frames) - reports.truth(frames)) / 1e6, 0,
                    3);
    }
}

TEST(PulseClockRate, AudioLostStartsANewLineAndTheRateKnownSoFarStandsMeanwhile) {
    PulseClockRate rate(48'000);
    SkewedReports reports{500, 5};
    reports.feed(rate, 0, 60);
    EXPECT_NEAR((rate.ratio() - 1) * 1e6, 500, 15);
    // 300 ms of audio lost: every report from now on tells of frames captured that much later.
    reports.start += 300'000'000;
    reports.feed(rate, 60, 64);
    const double frames = 63 * reports.framesPerSecond();
    EXPECT_FALSE(rate.capturedAt(frames).has_value()) << "the old line no longer holds";
    EXPECT_NEAR((rate.ratio() - 1) * 1e6, 500, 15) << "the rate learnt before stands";
    reports.feed(rate, 64, 80);
    ASSERT_TRUE(rate.capturedAt(frames).has_value());
    EXPECT_NEAR(static_cast<double>(*rate.capturedAt(frames) - reports.truth(frames)) / 1e6, 0, 3);
    EXPECT_NEAR((rate.ratio() - 1) * 1e6, 500, 100);
}

std::vector<float> sine(std::int64_t frames, int channels, double cyclesPerFrame) {
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        for (int channel = 0; channel < channels; ++channel)
            samples[static_cast<std::size_t>(frame * channels + channel)] = static_cast<float>(
                0.5 * std::sin(2 * M_PI * cyclesPerFrame * static_cast<double>(frame) + channel));
    }
    return samples;
}

TEST(PulseRateResampler, AStepOfOneHandsTheInputOnUnchanged) {
    PulseRateResampler resampler(2);
    const std::vector<float> input = sine(4'800, 2, 1000.0 / 48'000);
    std::vector<float> out;
    std::int64_t made = 0;
    for (std::size_t at = 0; at < input.size(); at += 960)
        made += resampler.push(input.data() + at, 480, out);
    // The last eight frames wait for the frames that their interpolation would reach.
    EXPECT_EQ(made, 4'800 - PulseRateResampler::reach);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(made * 2));
    for (std::size_t index = 0; index < out.size(); ++index)
        ASSERT_EQ(out[index], input[index]) << index;
    EXPECT_EQ(resampler.nextPosition(), static_cast<double>(made));
}

// A source a thousandth fast gives a thousandth more frames than the seconds it spans: its
// tone comes out a thousandth shorter, at its own level, a thousandth higher, as the same tone
// sampled at the monotonic clock's rate would be. Silence for a hole keeps the count.
TEST(PulseRateResampler, MakesAsManyFramesAsTheStepAsksForAndKeepsTheSound) {
    for (const double step : {1.001, 0.999, 1.000109}) {
        SCOPED_TRACE(step);
        PulseRateResampler resampler(1);
        resampler.setStep(step);
        constexpr std::int64_t frames = 480'000;
        const double cycles = 3000.0 / 48'000;
        const std::vector<float> input = sine(frames, 1, cycles);
        std::vector<float> out;
        std::int64_t made = 0;
        for (std::int64_t at = 0; at < frames; at += 441)
            made +=
                resampler.push(input.data() + at, std::min<std::int64_t>(441, frames - at), out);
        made += resampler.push(nullptr, 48'000, out);
        EXPECT_NEAR(static_cast<double>(made),
                    static_cast<double>(frames + 48'000 - PulseRateResampler::reach) / step, 1.0);
        // Frame k made lies at k * step of the input: compare with the tone there.
        double worst = 0;
        for (std::int64_t index = 100; index < 400'000; ++index) {
            const double expected =
                0.5 * std::sin(2 * M_PI * cycles * static_cast<double>(index) * step);
            worst = std::max(worst, std::abs(out[static_cast<std::size_t>(index)] - expected));
        }
        EXPECT_LT(worst, 2e-3) << "the interpolation is that far off a 3 kHz tone";
        for (auto index = static_cast<std::size_t>(made - 40'000);
             index < static_cast<std::size_t>(made); ++index)
            ASSERT_EQ(out[index], 0.0f) << "a hole is silence";
    }
}

} // namespace
} // namespace wexi
