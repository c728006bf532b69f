/*
 * Checks three small rules of the audio path: how a track is placed against the video's start,
 * what the gate decides for a sample, and how source names convert.
 */
#include "RecorderMacCore/Writers/AudioSource.hpp"
#include "RecorderMacCore/Finalization/AudioTimeline.hpp"
#include "RecorderMacCore/Finalization/RecordingArtifacts.hpp"
#include "RecorderMacCore/Writers/RecordingAudioGate.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

TEST(AudioTimelineTests, PlacementCutsEarlyAudioAndDelaysLateAudio) {
    struct Case {
        double audio, video;
        AudioTrackPlacement expected;
    };
    // Audio from 11.75 against video from 12.0 loses 0.25 s; from 13.5 it waits 1.5 s. These
    // values are exact in binary, so they compare without a tolerance.
    const Case cases[] = {
        {12.0, 12.0, {0, 0}},
        {11.75, 12.0, {0.25, 0}},
        {13.5, 12.0, {0, 1.5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioTimeline::placement(c.audio, c.video), c.expected) << c.audio;
    }
    // Each pair differs in one field only, so equality must look at both.
    EXPECT_NE((AudioTrackPlacement{0.25, 0}), (AudioTrackPlacement{0.25, 0.1}));
    EXPECT_NE((AudioTrackPlacement{0.25, 0}), (AudioTrackPlacement{0.2, 0}));
}

TEST(RecordingAudioGateTests, PauseTakesPrecedenceOverMute) {
    RecordingAudioGate gate(true);
    EXPECT_EQ(gate.sampleDisposition(), RecordingAudioDisposition::write);
    gate.setInputEnabled(false);
    EXPECT_EQ(gate.sampleDisposition(), RecordingAudioDisposition::writeSilence);
    gate.setSessionPaused(true);
    EXPECT_EQ(gate.sampleDisposition(), RecordingAudioDisposition::drop);
    gate.setInputEnabled(true);
    EXPECT_EQ(gate.sampleDisposition(), RecordingAudioDisposition::drop);
    // Muted while still paused: ending the pause must give silence, not sound, so the gate has to
    // keep the two states apart.
    gate.setInputEnabled(false);
    gate.setSessionPaused(false);
    EXPECT_EQ(gate.sampleDisposition(), RecordingAudioDisposition::writeSilence);

    const RecordingAudioGate muted(false);
    EXPECT_FALSE(muted.sessionPaused());
    EXPECT_EQ(muted.sampleDisposition(), RecordingAudioDisposition::writeSilence);
}

TEST(RecordingArtifactsTests, SourcesRoundTripAndEmbeddedAudioDefaultsOff) {
    EXPECT_EQ(toString(AudioSource::system), "system");
    EXPECT_EQ(toString(AudioSource::microphone), "microphone");
    EXPECT_EQ(audioSourceFromString("microphone"), AudioSource::microphone);
    // Matching is case-sensitive, and an unknown name gives no source instead of a default.
    EXPECT_EQ(audioSourceFromString("System"), std::nullopt);

    const RecordingArtifacts artifacts;
    EXPECT_FALSE(artifacts.embeddedAudio);
    EXPECT_TRUE(artifacts.audioTracks.empty());
}

} // namespace
} // namespace wexi
