#pragma once

// What a capture stream delivers, kept for a test to wait on and look at.

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/Base/MonotonicClock.hpp"

#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace wexi::pulse_test {

// Keeps what a stream delivers, when each buffer arrived, and whether the stream was ended.
class Collector {
public:
    std::function<void(AudioSampleBuffer&&)> handler() {
        return [this](AudioSampleBuffer&& buffer) {
            const std::uint64_t now = systemMonotonicClock()();
            const std::lock_guard lock(mutex_);
            buffers_.push_back(std::move(buffer));
            arrivals_.push_back(now);
            changed_.notify_all();
        };
    }
    std::function<void()> endHandler() {
        return [this] {
            const std::lock_guard lock(mutex_);
            ++ends_;
            changed_.notify_all();
        };
    }
    // Waits until `seconds` of audio have come (false when they did not within 10 s).
    bool waitForAudio(double seconds) {
        return waitUntil([seconds](const std::vector<AudioSampleBuffer>& buffers) {
            double total = 0;
            for (const auto& buffer : buffers)
                total += buffer.duration().toSeconds();
            return total >= seconds;
        });
    }
    // Waits until what has come satisfies `done` (false when it did not within the patience).
    bool waitUntil(const std::function<bool(const std::vector<AudioSampleBuffer>&)>& done,
                   std::chrono::seconds patience = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return done(buffers_); });
    }
    bool waitForEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ends_ > 0; });
    }
    std::vector<AudioSampleBuffer> buffers() {
        const std::lock_guard lock(mutex_);
        return buffers_;
    }
    // Monotonic nanoseconds at which each buffer reached the handler.
    std::vector<std::uint64_t> arrivals() {
        const std::lock_guard lock(mutex_);
        return arrivals_;
    }
    int ends() {
        const std::lock_guard lock(mutex_);
        return ends_;
    }
    std::size_t count() {
        const std::lock_guard lock(mutex_);
        return buffers_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AudioSampleBuffer> buffers_;
    std::vector<std::uint64_t> arrivals_;
    int ends_ = 0;
};

// Every buffer starts no earlier than the one before it ends (a nanosecond of rounding aside).
inline void expectLaidEndToEnd(const std::vector<AudioSampleBuffer>& buffers) {
    for (std::size_t index = 1; index < buffers.size(); ++index) {
        const MediaTime previousEnd =
            buffers[index - 1].presentationTime + buffers[index - 1].duration();
        EXPECT_GE(buffers[index].presentationTime + MediaTime::nanoseconds(1), previousEnd)
            << "buffer " << index << " overlaps the one before";
    }
}

// The amplitude of a sine of `frequency` in the first channel of a float buffer.
inline double toneAmplitude(const AudioSampleBuffer& buffer, double frequency) {
    if (buffer.frameCount <= 0)
        return 0;
    std::complex<double> sum;
    const float* samples = buffer.floatPlane(0);
    for (int frame = 0; frame < buffer.frameCount; ++frame) {
        const double phase = 2 * M_PI * frequency * frame / buffer.sampleRate;
        sum += static_cast<double>(samples[frame * buffer.channels]) * std::polar(1.0, -phase);
    }
    return 2 * std::abs(sum) / buffer.frameCount;
}

} // namespace wexi::pulse_test
