#include "RecorderMacCore/Capture/Contract/RecordingFinisher.hpp"

#include "Platform/Base/ExceptionDescription.hpp"
#include "Platform/Base/Log.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"
#include "RecorderMacCore/Finalization/AudioPremix.hpp"
#include "RecorderMacCore/Writers/AudioSidecarWriter.hpp"
#include "RecorderMacCore/Writers/CapturedAudioTrack.hpp"
#include "RecorderMacCore/Writers/MP4Writer.hpp"
#include "RecorderMacCore/Writers/WriteFailure.hpp"

#include <optional>
#include <utility>

namespace wexi {

namespace {

std::string fileName(const std::filesystem::path& location) {
    return location.filename().string();
}

void saveManifest(SessionArtifactStore& store, const WallClock& wallClock,
                  const std::string& sessionId, SessionManifest::Phase phase,
                  const std::function<void(SessionManifest&)>& describe) {
    SessionManifest manifest = store.load(sessionId);
    manifest.phase = phase;
    manifest.updatedAt = wallClock();
    describe(manifest);
    store.save(manifest);
}

} // namespace

RecordingFinisher::RecordingFinisher(std::shared_ptr<SessionArtifactStore> store,
                                     WallClock wallClock, std::string_view logPrefix)
    : store_(std::move(store)), wallClock_(std::move(wallClock)), logPrefix_(logPrefix) {}

std::string RecordingFinisher::finish(const StoppedRecording& recording) const {
    const std::string& sessionId = recording.sessionId;
    const std::string rawVideoPath = fileName(recording.rawVideoURL);
    const double videoStartTimeSeconds = recording.videoStartTime.toSeconds();
    const bool embeddedAudio = recording.writer->hasAudioInput();

    // The raw video and the side files that closed (none until they have).
    std::vector<CapturedAudioTrack> tracks;
    const auto describeArtifacts = [&](SessionManifest& manifest) {
        manifest.embeddedAudio = embeddedAudio;
        manifest.rawVideoPath = rawVideoPath;
        manifest.videoStartTimeSeconds = videoStartTimeSeconds;
        manifest.systemAudioPath.reset();
        manifest.systemAudioStartTimeSeconds.reset();
        manifest.microphoneAudioPath.reset();
        manifest.microphoneAudioStartTimeSeconds.reset();
        for (const auto& track : tracks) {
            const double start = track.firstPresentationTime.toSeconds();
            if (track.source == AudioSource::system) {
                manifest.systemAudioPath = fileName(track.url);
                manifest.systemAudioStartTimeSeconds = start;
            } else {
                manifest.microphoneAudioPath = fileName(track.url);
                manifest.microphoneAudioStartTimeSeconds = start;
            }
        }
    };

    // Each file keeps what it wrote, also when its writing failed: the raw video every fragment
    // written before its failure, a side file every packet (made whole by recovery from its
    // journal), so that the session finalises to where the recording stopped.
    std::exception_ptr writerError;
    try {
        // A source that ended before the stop leaves its last picture standing until then, and
        // the sound recorded after it stays in the file.
        recording.writer->finish(recording.endedAt);
    } catch (...) {
        writerError = std::current_exception();
    }
    bool diskFull = isLackOfSpace(writerError);
    for (const auto& sideFile : recording.sideFiles) {
        if (!sideFile) {
            continue;
        }
        try {
            if (auto track = sideFile->close()) {
                tracks.push_back(std::move(*track));
            }
        } catch (...) {
            // Cut short by a full disk, the file holds the sound up to there. Any other failure
            // leaves the file out; the recording stands without it, and the reason is kept for
            // whoever looks.
            if (isLackOfSpace(std::current_exception())) {
                diskFull = true;
                if (auto track = sideFile->writtenTrack()) {
                    tracks.push_back(std::move(*track));
                }
            } else {
                logLine(logPrefix_,
                        "side file not closed: " + describeException(std::current_exception()));
            }
        }
    }

    if (diskFull) {
        // The recording stopped where the disk filled: a failure, finalisable from what it kept.
        markRecoverableFailure(sessionId, describeArtifacts);
        throw CaptureControllerError::diskFull();
    }
    for (const std::exception_ptr& failure : {writerError, recording.stopError}) {
        if (failure) {
            markRecoverableFailure(sessionId, describeArtifacts);
            std::rethrow_exception(failure);
        }
    }
    // Whole or gone before the manifest says the files are ready: finalisation decides from the
    // record whether to take it.
    if (recording.premix) {
        recording.premix->finish();
    }
    try {
        saveManifest(*store_, wallClock_, sessionId, SessionManifest::Phase::artifactsReady,
                     describeArtifacts);
    } catch (...) {
        // The files are complete: one more try at a manifest that recovery lists, so that the
        // recording is not judged unrecoverable and swept with its "capturing" phase.
        const std::exception_ptr manifestError = std::current_exception();
        markRecoverableFailure(sessionId, describeArtifacts);
        std::rethrow_exception(manifestError);
    }
    return sessionId;
}

void RecordingFinisher::discard(const std::shared_ptr<MP4Writer>& writer,
                                const std::vector<std::shared_ptr<AudioSidecarWriter>>& sideFiles,
                                const std::shared_ptr<AudioPremix>& premix) {
    if (writer) {
        writer->cancel();
        // Cancelling keeps the whole fragments written so far: left in the folder, they would be
        // offered as a recording that the host was told never started.
        std::error_code failure;
        std::filesystem::remove(writer->url(), failure);
        if (failure) {
            logLine(LogPrefix::recorder, "raw video not deleted: " + failure.message());
        }
    }
    for (const auto& sideFile : sideFiles) {
        if (sideFile) {
            sideFile->discard();
        }
    }
    if (premix) {
        premix->discard();
    }
}

void RecordingFinisher::markRecoverableFailure(
    const std::string& sessionId,
    const std::function<void(SessionManifest&)>& describe) const noexcept {
    try {
        saveManifest(*store_, wallClock_, sessionId, SessionManifest::Phase::recoverableFailure,
                     describe);
    } catch (...) {
        // Nothing more can be recorded about the session.
    }
}

} // namespace wexi
