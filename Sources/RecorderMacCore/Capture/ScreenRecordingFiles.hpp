#pragma once

#include "RecorderMacCore/Capture/ScreenRecordingPlan.hpp"
#include "RecorderMacCore/Finalization/AudioPremix.hpp"
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>

namespace wexi {

class SessionManifest;

// The files of a screen recording, made before its capture starts: the raw video (with the
// microphone in its own audio track when there is no system audio), the system audio and
// microphone side files, and the pre-mix of the two side files as they are written.
struct ScreenRecordingFiles {
    struct Options {
        // The raw video's tuning, its clock already the capture clock.
        MP4WriterOptions writerOptions;
        // Told each side file's first buffer.
        AudioSidecarWriter::FirstSampleHandler sideFileStarted;
        // Told each file's failure.
        std::function<void(const std::exception_ptr&)> writeFailed;
        bool premixAudio = true;
    };

    std::filesystem::path rawVideoURL;
    std::shared_ptr<MP4Writer> writer;
    std::shared_ptr<AudioSidecarWriter> systemAudio;
    std::shared_ptr<AudioSidecarWriter> microphoneAudio;
    std::shared_ptr<AudioPremix> premix;
    // The microphone is in the raw video's own audio track.
    bool embeddedAudio = false;

    static ScreenRecordingFiles open(const ScreenRecordingPlan& plan, const RecordingConfig& config,
                                     const std::filesystem::path& directory, Options options);

    // Hands a side file made during the recording to the recording's pre-mix, while there is
    // one; nothing without a pre-mix.
    static std::function<void(AudioSidecarWriter&)>
    premixTap(const std::shared_ptr<AudioPremix>& premix);

    // The manifest of the session as its capture starts: the files by name, and whether the
    // raw video carries the sound, which a recording whose process ends before the finish is
    // finalised by.
    void describeCapturing(SessionManifest& manifest) const;
};

} // namespace wexi
