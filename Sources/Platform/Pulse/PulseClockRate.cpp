/*
 * Estimates how fast a source's clock runs against the monotonic clock. Each reading is turned
 * into an origin, the time frame 0 would have had at the nominal rate; a steady drift of that
 * origin is the clock error. add() keeps the earliest origin of a stretch, close() files it among
 * the recent lows and refits a line through them, and capturedAt() reads that line back for a
 * frame position.
 */
#include "Platform/Pulse/PulseClockRate.hpp"

#include <cmath>
#include <stdexcept>

namespace wexi {

namespace {

__extension__ typedef __int128 Wide;

} // namespace

PulseClockRate::PulseClockRate(int sampleRate) : sampleRate_(sampleRate) {
    if (sampleRate <= 0)
        throw std::invalid_argument("the sample rate must be positive");
}

// The product is taken in 128 bits: at 48000 Hz, frames times 1'000'000'000 would overflow 64 bits
// after about 53 hours.
std::int64_t PulseClockRate::originOf(std::int64_t capturedAt, std::int64_t frames) const {
    return capturedAt -
           static_cast<std::int64_t>(static_cast<Wide>(frames) * 1'000'000'000 / sampleRate_);
}

void PulseClockRate::add(std::int64_t capturedAt, std::int64_t frames) {
    const Reading reading{capturedAt, originOf(capturedAt, frames)};
    if (open_ && capturedAt - openSince_ >= stretch.count()) {
        close(*open_);
        open_.reset();
    }
    if (!open_) {
        open_ = reading;
        openSince_ = capturedAt;
    } else if (reading.origin < open_->origin) {
        open_ = reading;
    }
}

void PulseClockRate::close(const Reading& stretchLow) {
    if (line_ &&
        std::abs(static_cast<double>(stretchLow.origin) - predictedOrigin(*line_, stretchLow.at)) >
            static_cast<double>(breakTolerance.count())) {
        // The old lows lie on another line and would bend the new fit. ratio_ keeps its last value
        // until a new line is trusted.
        lows_.clear();
        line_.reset();
    } else if (!line_ && lows_.size() >= 2) {
        // Before a line is trusted, a break shows against the line through what there is.
        if (const std::optional<Line> early = fit();
            early && std::abs(static_cast<double>(stretchLow.origin) -
                              predictedOrigin(*early, stretchLow.at)) >
                         static_cast<double>(breakTolerance.count()))
            lows_.clear();
    }
    lows_.push_back(stretchLow);
    if (lows_.size() > keptStretches)
        lows_.pop_front();
    if (lows_.size() < trustedStretches)
        return;
    const std::optional<Line> line = fit();
    if (!line || std::abs(line->slope) > largestError || line->slopeError > trustedSlopeError) {
        line_.reset();
        return;
    }
    // Counts lines begun, not refits: steer() measures its stand-off anew when this changes.
    if (!line_)
        ++lineCount_;
    line_ = line;
    // A source 100 ppm fast delivers 480048 frames in 10 s, which moves the origin 1 ms earlier:
    // slope -0.0001, ratio 1.0001.
    ratio_ = 1 - line->slope;
}

// Least squares through the stretches' earliest readings, relative to the first of them so that
// the sums keep their precision over hours.
std::optional<PulseClockRate::Line> PulseClockRate::fit() const {
    if (lows_.size() < 2)
        return std::nullopt;
    const Reading& base = lows_.front();
    const auto count = static_cast<double>(lows_.size());
    double meanX = 0;
    double meanY = 0;
    for (const Reading& low : lows_) {
        meanX += static_cast<double>(low.at - base.at);
        meanY += static_cast<double>(low.origin - base.origin);
    }
    meanX /= count;
    meanY /= count;
    double xx = 0;
    double xy = 0;
    for (const Reading& low : lows_) {
        const double x = static_cast<double>(low.at - base.at) - meanX;
        xx += x * x;
        xy += x * (static_cast<double>(low.origin - base.origin) - meanY);
    }
    if (xx <= 0)
        return std::nullopt;
    const double slope = xy / xx;
    const double intercept = meanY - slope * meanX;
    double squares = 0;
    for (const Reading& low : lows_) {
        const double residual = static_cast<double>(low.origin - base.origin) -
                                (intercept + slope * static_cast<double>(low.at - base.at));
        squares += residual * residual;
    }
    // Two points leave no residual to judge by, so the whole slope counts as its error.
    const double slopeError =
        lows_.size() > 2 ? std::sqrt(squares / (count - 2) / xx) : std::abs(slope);
    return Line{intercept, slope, slopeError};
}

std::optional<std::int64_t> PulseClockRate::lineSince() const {
    if (!line_)
        return std::nullopt;
    return lows_.front().at;
}

// The intercept is relative to lows_.front(), so a line only holds for the front it was fitted
// with.
double PulseClockRate::predictedOrigin(const Line& line, std::int64_t at) const {
    const Reading& base = lows_.front();
    return static_cast<double>(base.origin) + line.intercept +
           line.slope * static_cast<double>(at - base.at);
}

std::optional<std::int64_t> PulseClockRate::capturedAt(double frames) const {
    if (!line_)
        return std::nullopt;
    // The frame was captured at t when t = origin(t) + frames / rate, the origin on the line.
    const Reading& base = lows_.front();
    // With s = t - base.at, the origin on the line is base.origin + intercept + slope * s;
    // gathering s on one side gives the divisor 1 - slope.
    const double sinceBase = (static_cast<double>(base.origin - base.at) + line_->intercept +
                              frames * 1e9 / static_cast<double>(sampleRate_)) /
                             (1 - line_->slope);
    return base.at + static_cast<std::int64_t>(std::llround(sinceBase));
}

} // namespace wexi
