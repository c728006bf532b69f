/*
 * Creates the writers of a recording and wires them together: the raw video first, then the audio
 * side files, then the pre-mix that taps those files. The plan and the config choose between a
 * microphone track inside the video and separate side files. describeCapturing reports that same
 * choice from the members open has set, so it belongs after open.
 */
#include "RecorderMacCore/Capture/ScreenRecordingFiles.hpp"

#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Capture/Contract/RecordingWriterOptions.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace wexi {

namespace {

// open and describeCapturing share these names, which keeps the manifest in step with the files on
// disk.
constexpr std::string_view rawVideoFileName = "raw-video.mp4";
constexpr std::string_view systemAudioFileName = "system.caf";
constexpr std::string_view microphoneAudioFileName = "microphone.caf";

} // namespace

ScreenRecordingFiles ScreenRecordingFiles::open(const ScreenRecordingPlan& plan,
                                                const RecordingConfig& config,
                                                const std::filesystem::path& directory,
                                                Options options) {
    ScreenRecordingFiles files;
    files.rawVideoURL = directory / rawVideoFileName;
    files.embeddedAudio = plan.microphoneInVideo;
    // Only writerOptions is moved from; writeFailed is passed on unmoved because the side files
    // below need it too.
    files.writer = std::make_shared<MP4Writer>(
        files.rawVideoURL, plan.outputSize,
        plan.microphoneInVideo ? std::optional(MP4Writer::defaultAudioSettings(1)) : std::nullopt,
        std::nullopt,
        reportingWriteFailures(std::move(options.writerOptions), options.writeFailed));
    if (config.includeSystemAudio) {
        files.systemAudio = std::make_shared<AudioSidecarWriter>(
            directory / systemAudioFileName, AudioSource::system, ChannelPolicy::preserve,
            options.sideFileStarted, options.writeFailed);
        // Nested on purpose: with a microphone but no system audio, the plan has put the
        // microphone in the video, and a side file would record it twice.
        if (config.includeMicrophone) {
            files.microphoneAudio = std::make_shared<AudioSidecarWriter>(
                directory / microphoneAudioFileName, AudioSource::microphone,
                ChannelPolicy::firstChannelMono, options.sideFileStarted, options.writeFailed);
        }
    }
    // Only a recording whose audio goes to side files has a mix to make; a microphone switched
    // on later joins it (RecordingMicrophone).
    if (files.systemAudio && options.premixAudio) {
        files.premix = std::make_shared<AudioPremix>(directory);
        // The taps are set before the files are handed out, so the pre-mix is in place by the time
        // a caller can feed a writer.
        files.systemAudio->tapSamples(files.premix->addSource(files.systemAudio->url()));
        if (files.microphoneAudio) {
            files.microphoneAudio->tapSamples(
                files.premix->addSource(files.microphoneAudio->url()));
        }
    }
    return files;
}

std::function<void(AudioSidecarWriter&)>
ScreenRecordingFiles::premixTap(const std::shared_ptr<AudioPremix>& premix) {
    if (!premix) {
        // An empty function, which throws if called; the receiver has to test it first.
        return {};
    }
    // The weak pointer keeps this callback from prolonging the pre-mix's life. Once the pre-mix is
    // gone, a new side file is simply not tapped.
    return [weak = std::weak_ptr(premix)](AudioSidecarWriter& sideFile) {
        if (const auto live = weak.lock()) {
            sideFile.tapSamples(live->addSource(sideFile.url()));
        }
    };
}

void ScreenRecordingFiles::describeCapturing(SessionManifest& manifest) const {
    // Names without the directory, so the manifest does not depend on where the session lies.
    manifest.rawVideoPath = rawVideoURL.filename().string();
    manifest.systemAudioPath =
        systemAudio ? std::optional(std::string(systemAudioFileName)) : std::nullopt;
    manifest.microphoneAudioPath =
        microphoneAudio ? std::optional(std::string(microphoneAudioFileName)) : std::nullopt;
    manifest.embeddedAudio = embeddedAudio;
}

} // namespace wexi
