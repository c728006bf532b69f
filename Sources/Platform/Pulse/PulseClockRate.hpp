#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace wexi {

// How fast a source's clock runs against the monotonic clock, and so how many of its frames make
// one second of the recording. Sound cards and USB microphones run a little fast or slow (up to a
// thousand parts a million); counted at their nominal rate, their audio slides away from the
// pictures by that much, tens of milliseconds a minute at worst.
//
// The estimate comes from the server's timing reports (when frame n was captured). A report read
// late makes the audio look younger, never older, so each stretch of a couple of seconds keeps
// only its earliest reading, and the rate is the slope of a straight line fitted through those
// over the last two minutes: the scheduling jitter of single readings averages out, a clock that
// wanders is followed. A line is trusted once its slope is known to within a few tens of parts a
// million: after ten seconds for steady readings, longer for a source whose readings jump by its
// block size. A reading far off the line (the server dropped audio, or the source was
// suspended) starts a new line; the rate known until then stands until the new line is long
// enough to be trusted.
class PulseClockRate {
public:
    static constexpr std::chrono::nanoseconds stretch = std::chrono::seconds(2);
    static constexpr std::size_t keptStretches = 60;
    // The fewest stretches a line is trusted with, and the largest standard error of its slope.
    static constexpr std::size_t trustedStretches = 5;
    static constexpr double trustedSlopeError = 50e-6;
    static constexpr std::chrono::nanoseconds breakTolerance = std::chrono::milliseconds(20);
    // Rates further off than this are not a clock's error but a fault of the readings.
    static constexpr double largestError = 0.005;

    explicit PulseClockRate(int sampleRate);

    // A report: the frame at `frames` of the stream was captured at `capturedAt` (nanoseconds
    // of the monotonic clock).
    void add(std::int64_t capturedAt, std::int64_t frames);
    // The source's frames for each frame of the nominal rate on the monotonic clock: above 1 for
    // a fast clock, 1 until a line is trusted.
    double ratio() const { return ratio_; }
    // When the frame at `frames` (fractions allowed) was captured, by the trusted line; empty
    // while there is none.
    std::optional<std::int64_t> capturedAt(double frames) const;
    // Counts the lines trusted so far: it moves when a line is trusted after none was.
    std::uint64_t lineCount() const { return lineCount_; }
    // The earliest reading the trusted line goes through; empty while there is none.
    std::optional<std::int64_t> lineSince() const;

private:
    struct Reading {
        std::int64_t at;
        // When frame 0 was captured, by this reading: its time less its frames at the nominal
        // rate. A fast clock moves it back as time goes on.
        std::int64_t origin;
    };
    struct Line {
        // origin = base.origin + intercept + slope * (at - base.at), all in nanoseconds.
        double intercept = 0;
        double slope = 0;
        // The standard error of the slope.
        double slopeError = 0;
    };

    std::int64_t originOf(std::int64_t capturedAt, std::int64_t frames) const;
    void close(const Reading& stretchLow);
    std::optional<Line> fit() const;
    double predictedOrigin(const Line& line, std::int64_t at) const;

    int sampleRate_;
    double ratio_ = 1;
    std::optional<Reading> open_;
    std::int64_t openSince_ = 0;
    std::deque<Reading> lows_;
    std::optional<Line> line_;
    std::uint64_t lineCount_ = 0;
};

} // namespace wexi
