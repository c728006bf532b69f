#include "Platform/Pulse/PulseRateResampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace wexi {

namespace {

constexpr int taps = 2 * PulseRateResampler::reach;
constexpr int phases = 256;

double besselI0(double x) {
    double sum = 1;
    double term = 1;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// Row p holds the weights of the taps for a position p / phases of a frame after the tap
// `reach - 1`: a sinc at full band under a Kaiser window. Row 0 is exactly the frame itself, and
// one row past the last closes the range for interpolation between rows.
using Table = std::array<std::array<float, taps>, phases + 1>;

const Table& weights() {
    static const Table table = [] {
        constexpr double beta = 6.0;
        Table rows{};
        for (int phase = 0; phase <= phases; ++phase) {
            const double fraction = static_cast<double>(phase) / phases;
            for (int tap = 0; tap < taps; ++tap) {
                const double distance =
                    static_cast<double>(tap - (PulseRateResampler::reach - 1)) - fraction;
                const double sinc =
                    distance == 0 ? 1.0 : std::sin(M_PI * distance) / (M_PI * distance);
                const double edge = distance / PulseRateResampler::reach;
                const double window =
                    std::abs(edge) >= 1
                        ? 0.0
                        : besselI0(beta * std::sqrt(1 - edge * edge)) / besselI0(beta);
                rows[static_cast<std::size_t>(phase)][static_cast<std::size_t>(tap)] =
                    static_cast<float>(sinc * window);
            }
        }
        // Whole positions are exact: the weights elsewhere are a sinc's zeros.
        for (const int phase : {0, phases}) {
            auto& row = rows[static_cast<std::size_t>(phase)];
            row.fill(0.0f);
            row[static_cast<std::size_t>(PulseRateResampler::reach - 1 + phase / phases)] = 1.0f;
        }
        return rows;
    }();
    return table;
}

} // namespace

PulseRateResampler::PulseRateResampler(int channels) : channels_(channels), first_(-(reach - 1)) {
    if (channels <= 0)
        throw std::invalid_argument("a resampler needs at least one channel");
    // Silence before the first frame, so that it is made like any other.
    input_.assign(static_cast<std::size_t>((reach - 1) * channels), 0.0f);
}

std::int64_t PulseRateResampler::push(const float* input, std::int64_t frames,
                                      std::vector<float>& out) {
    const auto width = static_cast<std::size_t>(channels_);
    if (frames > 0) {
        if (input != nullptr)
            input_.insert(input_.end(), input, input + static_cast<std::size_t>(frames) * width);
        else
            input_.resize(input_.size() + static_cast<std::size_t>(frames) * width, 0.0f);
        received_ += frames;
    }
    const Table& table = weights();
    std::array<float, taps> weight{};
    std::int64_t made = 0;
    // A frame is made once the last input frame that its taps reach has come.
    while (whole_ + reach < received_) {
        const double scaled = fraction_ * phases;
        const auto row = std::min(static_cast<int>(scaled), phases - 1);
        const auto between = static_cast<float>(scaled - row);
        const auto& low = table[static_cast<std::size_t>(row)];
        const auto& high = table[static_cast<std::size_t>(row + 1)];
        for (std::size_t tap = 0; tap < weight.size(); ++tap)
            weight[tap] = low[tap] + between * (high[tap] - low[tap]);
        const float* window =
            input_.data() + static_cast<std::size_t>(whole_ - (reach - 1) - first_) * width;
        const std::size_t at = out.size();
        out.resize(at + width, 0.0f);
        for (std::size_t tap = 0; tap < weight.size(); ++tap) {
            const float w = weight[tap];
            if (w == 0.0f)
                continue;
            const float* frame = window + tap * width;
            for (std::size_t channel = 0; channel < width; ++channel)
                out[at + channel] += w * frame[channel];
        }
        ++made;
        fraction_ += step_;
        const double advance = std::floor(fraction_);
        whole_ += static_cast<std::int64_t>(advance);
        fraction_ -= advance;
    }
    // Only the frames that the next position still reaches back to are kept.
    const std::int64_t keepFrom = std::min(whole_ - (reach - 1), received_);
    if (keepFrom > first_) {
        input_.erase(input_.begin(),
                     input_.begin() + static_cast<std::ptrdiff_t>(
                                          static_cast<std::size_t>(keepFrom - first_) * width));
        first_ = keepFrom;
    }
    return made;
}

} // namespace wexi
