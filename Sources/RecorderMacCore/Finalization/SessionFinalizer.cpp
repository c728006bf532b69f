#include "RecorderMacCore/Finalization/SessionFinalizer.hpp"

#include "Platform/Media/CAFFileLayout.hpp"
#include "Platform/Media/CAFWriter.hpp"
#include "Platform/Media/MediaProbe.hpp"
#include "RecorderMacCore/Finalization/RecordingArtifacts.hpp"
#include "RecorderMacCore/Finalization/RecordingAudioPostProcessor.hpp"

#include <cerrno>
#include <cmath>
#include <system_error>

#include <sys/stat.h>

namespace wexi {
namespace {

namespace fs = std::filesystem;
using Kind = SessionArtifactStoreError::Kind;
using Phase = SessionManifest::Phase;

[[noreturn]] void fail(Kind kind) {
    throw SessionArtifactStoreError(kind);
}

bool isFinalizable(Phase phase) {
    return phase == Phase::artifactsReady || phase == Phase::finalizing ||
           phase == Phase::recoverableFailure;
}

// A side file whose header accounts for its packets, with at least one sample of sound in them:
// the first packet alone may hold only the encoder's priming.
bool holdsWholeAudio(const fs::path& url) {
    try {
        const std::optional<CAFFileLayout> layout = CAFFileLayout::read(url);
        return !layout || (layout->isWhole() && layout->availableDataBytes() > 0 &&
                           (!layout->packetTable || layout->packetTable->validFrames > 0));
    } catch (const std::exception&) {
        return false;
    }
}

MediaTime mediaTime(double seconds) {
    return MediaTime::seconds(seconds, RecordingArtifacts::preferredTimescale);
}

// What the post-processor needs, from the manifest and the files it names. A capture whose
// process ended during the recording is finalised from what reached the disk: its side files
// are first made whole from their journals.
RecordingArtifacts artifactsOf(SessionArtifactStore& store, const SessionManifest& manifest) {
    const std::string& sessionId = manifest.sessionId();
    const bool abandoned = !isFinalizable(manifest.phase) && store.isAbandonedCapture(manifest);
    if ((!isFinalizable(manifest.phase) && !abandoned) || !manifest.rawVideoPath ||
        !manifest.videoStartTimeSeconds)
        fail(Kind::artifactMissing);
    // What a finalisation reads must be a regular file inside the folder: a FIFO, device or socket
    // planted under an artifact's name counts as missing, since opening one could wait forever.
    const auto present = [&](std::string_view path) {
        std::optional<fs::path> url = store.regularArtifact(std::string(path), sessionId);
        if (!url)
            fail(Kind::artifactMissing);
        return std::move(*url);
    };
    RecordingArtifacts artifacts;
    artifacts.directory = store.sessionDirectory(sessionId);
    artifacts.rawVideoURL = present(*manifest.rawVideoPath);
    artifacts.videoStartTime = mediaTime(*manifest.videoStartTimeSeconds);
    const auto addTrack = [&](AudioSource source, const std::optional<std::string>& path,
                              const std::optional<double>& start) {
        // A name without its start time, or the reverse, is not a track.
        if (!path || !start)
            return;
        const fs::path url = present(*path);
        try {
            CAFWriter::recoverUnfinished(url);
        } catch (const std::system_error&) {
            // Read as it stands: the reader still takes the packets it can decode.
        }
        // A capture that ended, or whose disk filled, before a side file's first packets
        // reached the disk left nothing of it to carry.
        if ((abandoned || manifest.phase == Phase::recoverableFailure) && !holdsWholeAudio(url))
            return;
        artifacts.audioTracks.push_back({source, url, mediaTime(*start)});
    };
    addTrack(AudioSource::system, manifest.systemAudioPath, manifest.systemAudioStartTimeSeconds);
    addTrack(AudioSource::microphone, manifest.microphoneAudioPath,
             manifest.microphoneAudioStartTimeSeconds);
    artifacts.embeddedAudio = manifest.embeddedAudio.value_or(false);
    // The mix made while recording is trusted only straight after its capture closed every file:
    // a retry, or a capture that ended early, mixes the side files again. Its files are held to
    // the rule of every other artifact, but one that breaks it is only not taken: the side files
    // are mixed as when it is missing.
    const auto premixFile = [&](std::string_view name) {
        try {
            return store.regularArtifact(std::string(name), sessionId).has_value();
        } catch (const SessionArtifactStoreError&) {
            return false; // a link out of the folder
        }
    };
    if (manifest.phase == Phase::artifactsReady && artifacts.audioTracks.size() > 1 &&
        premixFile(AudioPremix::recordFileName) && premixFile(AudioPremix::fileName))
        artifacts.premix = AudioPremix::Record::read(artifacts.directory);
    return artifacts;
}

} // namespace

SessionFinalizer::SessionFinalizer(std::shared_ptr<SessionArtifactStore> store)
    : store_(std::move(store)) {}

RecordingCompletion SessionFinalizer::retryFinalization(const std::string& sessionId,
                                                        Progress progress, StopFlag stop) {
    const SessionArtifactStore::FinalizationMark mark = store_->beginFinalization(sessionId, stop);
    const SessionManifest manifest = store_->load(sessionId);

    // Finalised before: the file is measured again and the session completed again.
    if (manifest.finalRecordingPath) {
        if (const std::optional<fs::path> finalFile =
                store_->regularArtifact(*manifest.finalRecordingPath, sessionId)) {
            std::optional<RecordingCompletion> earlier;
            try {
                earlier = measure(*finalFile);
            } catch (const std::exception&) {
                earlier.reset();
            }
            if (earlier) {
                complete(manifest, *earlier);
                return *earlier;
            }
        }
    }

    const RecordingArtifacts artifacts = artifactsOf(*store_, manifest);
    // A pre-mix serves only the finalisation straight after its capture: one that will not be
    // taken, or is left by a process that ended, goes now, and one that was tried goes with the
    // attempt, so that a failed attempt leaves the session's raw files as the capture closed them.
    if (!artifacts.premix)
        AudioPremix::remove(artifacts.directory);
    const SessionManifest finalizing = store_->markFinalizing(manifest);
    try {
        store_->requireRoomToFinalize(artifacts.rawVideoURL);
        const RecordingAudioPostProcessor::Result finalized =
            RecordingAudioPostProcessor().finalize(artifacts, progress, stop.atomic());
        // The side files go with the raw video below: only once the final file carries every
        // one of them that overlaps the video.
        if (!finalized.accountsFor(artifacts))
            throw RecordingAudioPostProcessorError::invalidOutput(
                "a side file is neither in it nor known to lie outside the video");
        // Its duration as the post-processor's verification read it: a second reading of a long
        // file's index would only add to the wait.
        const std::optional<RecordingCompletion> result =
            completion(finalized.url, finalized.duration);
        if (!result)
            fail(Kind::artifactMissing);
        complete(finalizing, *result);
        return *result;
    } catch (...) {
        AudioPremix::remove(artifacts.directory);
        try {
            store_->failFinalization(finalizing);
            // The manifest names the raw files again, which a retry makes the file from: a final
            // file that took its name before the completion could not be recorded (a disk that
            // filled in between) is not the session's and goes with the attempt.
            std::error_code ignored;
            fs::remove(artifacts.directory / RecordingAudioPostProcessor::finalFileName, ignored);
        } catch (const std::exception&) {
            // The failure that led here is the one to report.
        }
        throw;
    }
}

std::optional<RecordingCompletion> SessionFinalizer::measure(const fs::path& file) {
    return completion(file, probeMedia(file).duration);
}

std::optional<RecordingCompletion> SessionFinalizer::completion(const fs::path& file,
                                                                const MediaTime& duration) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), "read size of " + file.string());
    if (!duration.isNumeric() || duration <= MediaTime::zero())
        return std::nullopt;
    if (info.st_size < 1)
        return std::nullopt;
    return RecordingCompletion{file, std::llround(duration.toSeconds() * 1000.0),
                               static_cast<std::int64_t>(info.st_size)};
}

void SessionFinalizer::complete(const SessionManifest& manifest,
                                const RecordingCompletion& completion) {
    std::vector<std::string> rawNames;
    for (const auto* path :
         {&manifest.rawVideoPath, &manifest.systemAudioPath, &manifest.microphoneAudioPath}) {
        if (*path)
            rawNames.push_back(**path);
    }
    store_->complete(manifest, completion);
    try {
        AudioPremix::remove(store_->sessionDirectory(manifest.sessionId()));
    } catch (const std::exception&) {
        // Like a raw file, a pre-mix left behind does not undo the completion.
    }
    for (const std::string& name : rawNames) {
        // Only a regular file reached without a link: the manifest's names never meet the final
        // file's, and this keeps a link from making them meet on disk.
        for (const fs::path& file : {fs::path(name), CAFWriter::journalPath(name)}) {
            try {
                if (const auto raw = store_->regularArtifact(file.string(), manifest.sessionId())) {
                    std::error_code ignored;
                    fs::remove(*raw, ignored);
                }
            } catch (const std::exception&) {
                // A raw file that cannot be located or deleted does not undo the completion.
            }
        }
    }
}

} // namespace wexi
