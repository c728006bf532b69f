#pragma once

// What a finalised real session must hold, as the tests check it.

#include "Finalization/helpers/MediaCheck.hpp"
#include "Finalization/helpers/RealSession.hpp"

#include <gtest/gtest.h>

namespace wexi::testmedia {

// One H.264 and one AAC stream; the system tone (from before the first frame) and the
// microphone's (from after it) each begin at their offset within 30 ms, at their own level.
inline void expectFinalRecordingOf(const std::filesystem::path& file, const RealSessionSpec& spec) {
    EXPECT_EQ(mediacheck::streams(file), (std::vector<std::string>{"video:h264", "audio:aac"}));
    const std::vector<float> audio = mediacheck::firstChannel(file);
    const auto systemOnset =
        mediacheck::toneOnsetSeconds(audio, spec.system->frequency, spec.system->amplitude);
    const auto microphoneOnset =
        mediacheck::toneOnsetSeconds(audio, spec.microphone->frequency, spec.microphone->amplitude);
    ASSERT_TRUE(systemOnset && microphoneOnset);
    EXPECT_NEAR(*systemOnset, spec.systemOnset(), 0.03);
    EXPECT_NEAR(*microphoneOnset, spec.microphoneOnset(), 0.03);
    const double both = std::max(spec.systemOnset(), spec.microphoneOnset()) + 0.5;
    EXPECT_NEAR(mediacheck::toneAmplitude(audio, static_cast<std::size_t>(both * 48'000), 4'800,
                                          spec.system->frequency),
                spec.system->amplitude, 0.1 * spec.system->amplitude);
    EXPECT_NEAR(mediacheck::toneAmplitude(audio, static_cast<std::size_t>(both * 48'000), 4'800,
                                          spec.microphone->frequency),
                spec.microphone->amplitude, 0.1 * spec.microphone->amplitude);
}

} // namespace wexi::testmedia
