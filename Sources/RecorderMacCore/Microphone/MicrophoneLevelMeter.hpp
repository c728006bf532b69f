#pragma once

#include "Platform/Base/MediaBuffers.hpp"

namespace wexi {

// The level meter of the microphone preview: the loudest channel's power of each buffer, mapped
// from -45 dB ... -6 dB onto 0 ... 1, shaped by a power of 1.35 and smoothed from buffer to
// buffer (0.32 of the new value, 0.68 of the old).
class MicrophoneLevelMeter {
public:
    // What a buffer without channels reads.
    static constexpr double noChannelsDecibels = -60;

    // The highest RMS power among the buffer's channels in dB of full scale (minus infinity for
    // digital silence; noChannelsDecibels for a buffer without channels or frames).
    static double loudestChannelDecibels(const AudioSampleBuffer& buffer);
    // (dB + 45) / 39, clamped to 0 ... 1; not-a-number reads 0.
    static double normalized(double decibels);
    // normalized(dB) raised to 1.35.
    static double shaped(double decibels);

    // Smooths in one buffer's reading and answers the new level.
    double add(double decibels);
    double level() const { return smoothed_; }
    void reset() { smoothed_ = 0; }

private:
    double smoothed_ = 0;
};

} // namespace wexi
