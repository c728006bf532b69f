#pragma once

#include <cstdint>
#include <vector>

namespace wexi {

// Changes the length of interleaved float audio by a small, changing ratio, so that a source's
// frames, counted at the nominal rate, last as long as they took on the monotonic clock. Each
// frame made is the band-limited interpolation of the input at its position (a windowed sinc of
// 16 taps, from a table of 256 phases): the sound keeps its pitch and level, and a step of exactly
// 1 hands the input on unchanged. The interpolation needs eight frames after a position, so the
// output lags the input by that much.
class PulseRateResampler {
public:
    static constexpr int reach = 8;

    explicit PulseRateResampler(int channels);

    // Input frames for each frame made: above 1 shortens the audio.
    void setStep(double step) { step_ = step; }
    double step() const { return step_; }
    // Where the next frame made lies in the input, in frames from the first input frame.
    double nextPosition() const { return static_cast<double>(whole_) + fraction_; }
    // Takes `frames` interleaved frames (null: that many frames of silence) and appends the
    // frames it can now make to `out`; returns how many.
    std::int64_t push(const float* input, std::int64_t frames, std::vector<float>& out);

private:
    int channels_;
    double step_ = 1;
    // The input from frame first_ on, interleaved.
    std::vector<float> input_;
    std::int64_t first_;
    std::int64_t received_ = 0;
    // The next frame's position: a whole frame and the fraction after it, kept apart so that
    // hours of steps lose nothing to rounding.
    std::int64_t whole_ = 0;
    double fraction_ = 0;
};

} // namespace wexi
