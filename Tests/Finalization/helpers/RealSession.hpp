#pragma once

// A session folder as a screen capture leaves it after "recording.stop": a real raw video, side
// files with tones at known offsets, and a manifest in "artifactsReady".

#include "Finalization/helpers/SessionMedia.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"

#include <optional>
#include <string>

namespace wexi::testmedia {

struct RealSessionSpec {
    // The capture clock's reading of the first video frame.
    double videoStart = 100.0;
    RawVideoSpec video{.seconds = 3.0};
    // Side files with their start on the capture clock; absent: not recorded.
    std::optional<ToneSpec> system = ToneSpec{
        .seconds = 3.0, .toneStart = 0.5, .frequency = 1000, .amplitude = 0.25, .channels = 2};
    double systemStart = 99.7;
    std::optional<ToneSpec> microphone =
        ToneSpec{.seconds = 2.0, .toneStart = 0.3, .frequency = 650, .amplitude = 0.25};
    double microphoneStart = 100.5;

    // Where each tone begins in the final file: before and after the first frame.
    double systemOnset() const { return systemStart + system->toneStart - videoStart; }
    double microphoneOnset() const { return microphoneStart + microphone->toneStart - videoStart; }
};

inline SessionManifest plantRealSession(SessionArtifactStore& store, const std::string& sessionId,
                                        const RealSessionSpec& spec) {
    SessionManifest manifest = store.createSession(sessionId);
    const std::filesystem::path folder = store.sessionDirectory(sessionId);
    writeRawVideo(folder / "raw-video.mp4", spec.video);
    manifest.rawVideoPath = "raw-video.mp4";
    manifest.videoStartTimeSeconds = spec.videoStart;
    if (spec.system) {
        writeToneSideFile(folder / "system.caf", *spec.system);
        manifest.systemAudioPath = "system.caf";
        manifest.systemAudioStartTimeSeconds = spec.systemStart;
    }
    if (spec.microphone) {
        writeToneSideFile(folder / "microphone.caf", *spec.microphone);
        manifest.microphoneAudioPath = "microphone.caf";
        manifest.microphoneAudioStartTimeSeconds = spec.microphoneStart;
    }
    manifest.embeddedAudio = spec.video.embeddedAudio;
    manifest.phase = SessionManifest::Phase::artifactsReady;
    store.save(manifest);
    return manifest;
}

} // namespace wexi::testmedia
