/*
 * Measures a buffer's loudest channel in decibels, then maps, shapes and smooths that reading into
 * a meter level. Only add() touches state, so the other steps can be used on their own.
 */
#include "RecorderMacCore/Microphone/MicrophoneLevelMeter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace wexi {

namespace {

double sampleAt(const AudioSampleBuffer& buffer, int frame, int channel) {
    const bool planar = isPlanar(buffer.format);
    const auto plane = static_cast<std::size_t>(planar ? channel : 0);
    // For frame 3 of channel 1 in stereo, interleaved data is read at index 3 * 2 + 1 = 7 of plane
    // 0, planar data at index 3 of plane 1.
    const auto index = static_cast<std::size_t>(planar ? frame : frame * buffer.channels + channel);
    switch (buffer.format) {
    case AudioSampleFormat::float32Interleaved:
    case AudioSampleFormat::float32Planar:
        return buffer.floatPlane(plane)[index];
    case AudioSampleFormat::int16Interleaved:
    case AudioSampleFormat::int16Planar:
        return reinterpret_cast<const std::int16_t*>(buffer.planes[plane].data())[index] / 32768.0;
    }
    return 0;
}

} // namespace

double MicrophoneLevelMeter::loudestChannelDecibels(const AudioSampleBuffer& buffer) {
    // Must come before any sample is read: it keeps sampleAt within the planes and the division
    // below away from zero.
    if (buffer.channels <= 0 || buffer.frameCount <= 0 || !buffer.dataMatchesFormat())
        return noChannelsDecibels;
    double loudest = 0;
    for (int channel = 0; channel < buffer.channels; ++channel) {
        double sum = 0;
        for (int frame = 0; frame < buffer.frameCount; ++frame) {
            const double sample = sampleAt(buffer, frame, channel);
            sum += sample * sample;
        }
        loudest = std::max(loudest, sum / buffer.frameCount);
    }
    if (loudest <= 0)
        return -std::numeric_limits<double>::infinity();
    // 10 log10 of the mean square: 20 log10 of the RMS.
    return 10 * std::log10(loudest);
}

double MicrophoneLevelMeter::normalized(double decibels) {
    const double value = (decibels + 45) / 39;
    // Minus infinity from a silent buffer ends here as 0; -25.5 dB gives 19.5 / 39 = 0.5.
    if (std::isnan(value) || value < 0)
        return 0;
    return value > 1 ? 1 : value;
}

double MicrophoneLevelMeter::shaped(double decibels) {
    return std::pow(normalized(decibels), 1.35);
}

double MicrophoneLevelMeter::add(double decibels) {
    // From 0, two readings of -6 dB give 0.32, then 0.32 + 0.68 * 0.32 = 0.5376.
    smoothed_ = 0.32 * shaped(decibels) + 0.68 * smoothed_;
    return smoothed_;
}

} // namespace wexi
