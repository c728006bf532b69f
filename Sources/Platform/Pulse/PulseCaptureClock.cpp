/*
 * Turns jittery timing from a sound server into steady capture times. PulseCaptureClock stamps
 * blocks by counting frames from an anchor, starts a new anchor after a gap and trims blocks that
 * overlap what came before. PulseTimingReports separately estimates when a given stream frame was
 * captured, from a short window of recent reports. Neither class locks its state.
 */
#include "Platform/Pulse/PulseCaptureClock.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace wexi {

namespace {

// Frames times a billion overflows 64 bits after about 53 hours at 48000 Hz, so products are
// formed in 128 bits.
__extension__ typedef __int128 Wide;

} // namespace

PulseCaptureClock::PulseCaptureClock(int sampleRate, std::chrono::nanoseconds gapTolerance,
                                     std::chrono::nanoseconds leadTolerance)
    : sampleRate_(sampleRate), gapTolerance_(gapTolerance.count()),
      leadTolerance_(leadTolerance.count()) {
    if (sampleRate <= 0)
        throw std::invalid_argument("the sample rate must be positive");
}

std::int64_t PulseCaptureClock::nanosecondsFor(std::int64_t frames) const {
    return static_cast<std::int64_t>(static_cast<Wide>(frames) * 1'000'000'000 / sampleRate_);
}

PulseCaptureClock::Placement PulseCaptureClock::place(std::uint64_t arrivalNanoseconds,
                                                      std::uint64_t ageNanoseconds,
                                                      std::int64_t frames) {
    // Unsigned subtraction would wrap when the age exceeds the arrival time, so the result stops
    // at 0.
    const std::uint64_t captured =
        arrivalNanoseconds > ageNanoseconds ? arrivalNanoseconds - ageNanoseconds : 0;
    const auto measured = static_cast<std::int64_t>(
        std::min<std::uint64_t>(captured, std::numeric_limits<std::int64_t>::max()));
    if (!anchor_) {
        anchor_ = measured;
        framesSinceAnchor_ = 0;
        framesSinceAnchor_ += frames;
        return {measured, 0};
    }
    // Computed from the whole count since the anchor, so rounding errors don't add up from block
    // to block.
    const std::int64_t expected = *anchor_ + nanosecondsFor(framesSinceAnchor_);
    std::int64_t dropped = 0;
    if (measured > expected + gapTolerance_) {
        ++gapCount_;
        anchor_ = measured;
        framesSinceAnchor_ = 0;
    } else if (measured < expected - leadTolerance_) {
        // Rounded up, so that what is kept starts no earlier than the line's end.
        const Wide lead = static_cast<Wide>(expected - measured) * sampleRate_;
        // At 48000 Hz a lead of 1,000,001 ns drops 49 frames, not 48; at most the whole block
        // goes.
        dropped = std::min<std::int64_t>(
            frames, static_cast<std::int64_t>((lead + 999'999'999) / 1'000'000'000));
        droppedFrames_ += static_cast<std::uint64_t>(dropped);
    }
    // Within the tolerances the stamp follows the count and ignores the measured time; after a gap
    // it equals the measured time.
    const std::int64_t stamp = *anchor_ + nanosecondsFor(framesSinceAnchor_);
    framesSinceAnchor_ += frames - dropped;
    return {stamp, dropped};
}

std::optional<std::int64_t> PulseCaptureClock::lineEnd() const {
    if (!anchor_)
        return std::nullopt;
    return *anchor_ + nanosecondsFor(framesSinceAnchor_);
}

PulseTimingReports::PulseTimingReports(int sampleRate) : sampleRate_(sampleRate) {
    if (sampleRate <= 0)
        throw std::invalid_argument("the sample rate must be positive");
}

void PulseTimingReports::add(std::int64_t capturedAt, std::int64_t writeFrames,
                             std::uint64_t receivedAt) {
    const auto before =
        static_cast<std::int64_t>(static_cast<Wide>(writeFrames) * 1'000'000'000 / sampleRate_);
    // A full window drops its oldest report, keeping the rest in order.
    if (count_ == kept) {
        std::move(origins_.begin() + 1, origins_.end(), origins_.begin());
        --count_;
    }
    origins_[count_++] = capturedAt - before;
    lastReceivedAt_ = receivedAt;
}

std::optional<std::int64_t> PulseTimingReports::capturedAt(std::int64_t frames) const {
    if (count_ == 0)
        return std::nullopt;
    // The earliest origin wins, so a report that places the stream later has no effect while an
    // earlier one is still in the window.
    const std::int64_t origin =
        *std::min_element(origins_.begin(), origins_.begin() + static_cast<std::ptrdiff_t>(count_));
    return origin +
           static_cast<std::int64_t>(static_cast<Wide>(frames) * 1'000'000'000 / sampleRate_);
}

std::optional<std::uint64_t> PulseTimingReports::lastReceivedAt() const {
    if (count_ == 0)
        return std::nullopt;
    return lastReceivedAt_;
}

} // namespace wexi
