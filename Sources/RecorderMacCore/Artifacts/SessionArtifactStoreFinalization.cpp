// The store's finalisation run: from a manifest with raw files to a completed session.

#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Media/MediaProbe.hpp"
#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Finalization/RecordingArtifacts.hpp"
#include "RecorderMacCore/Finalization/RecordingAudioPostProcessor.hpp"

#include <cerrno>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {
namespace {

namespace fs = std::filesystem;
using Kind = SessionArtifactStoreError::Kind;
using Phase = SessionManifest::Phase;

[[noreturn]] void fail(Kind kind) {
    throw SessionArtifactStoreError(kind);
}

// What a finalisation reads must be a regular file: a FIFO, device or socket planted under an
// artifact's name counts as missing, since opening one could wait forever.
bool regularFileAt(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFinalizable(Phase phase) {
    return phase == Phase::artifactsReady || phase == Phase::finalizing ||
           phase == Phase::recoverableFailure;
}

MediaTime mediaTime(double seconds) {
    return MediaTime::seconds(seconds, RecordingArtifacts::preferredTimescale);
}

// The final file's data, then its name in the folder, on the disk before a manifest that
// says "completed" can be, and so before any raw file goes.
void syncFinalFile(const fs::path& file) {
    const posix::UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!descriptor || ::fsync(descriptor.get()) != 0)
        throw std::system_error(errno, std::generic_category(), "sync " + file.string());
    posix::syncDirectory(posix::openDirectory(file.parent_path()).get());
}

} // namespace

// Marks a session as being finalised for the life of one run, and refuses a second run while
// the mark stands.
class SessionArtifactStore::FinalizationMark {
public:
    FinalizationMark(SessionArtifactStore& store, std::string sessionId)
        : store_(store), sessionId_(std::move(sessionId)),
          cancelled_(std::make_shared<std::atomic<bool>>(false)) {
        const std::lock_guard lock(store_.mutex_);
        if (!store_.finalizingSessions_.emplace(sessionId_, cancelled_).second)
            fail(Kind::finalizationInProgress);
    }
    ~FinalizationMark() {
        {
            const std::lock_guard lock(store_.mutex_);
            store_.finalizingSessions_.erase(sessionId_);
        }
        store_.finalizationEnded_.notify_all();
    }
    // Set when the session is being deleted.
    const std::atomic<bool>& cancelled() const { return *cancelled_; }
    FinalizationMark(const FinalizationMark&) = delete;
    FinalizationMark& operator=(const FinalizationMark&) = delete;

private:
    SessionArtifactStore& store_;
    std::string sessionId_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

bool SessionArtifactStore::isFinalizing(const std::string& sessionId) const {
    const std::lock_guard lock(mutex_);
    return finalizingSessions_.count(sessionId) != 0;
}

void SessionArtifactStore::cancelFinalization(const std::string& sessionId) {
    const std::lock_guard lock(mutex_);
    if (const auto running = finalizingSessions_.find(sessionId);
        running != finalizingSessions_.end())
        running->second->store(true);
}

RecordingCompletion SessionArtifactStore::retryFinalization(const std::string& sessionId,
                                                            const FinalizationProgress& progress) {
    // Declared before the lock, so that it is released after it.
    const FinalizationMark mark(*this, sessionId);
    std::unique_lock lock(mutex_);
    SessionManifest manifest = loadLocked(sessionId);

    // Finalised before: the file is measured again and the session completed again.
    if (manifest.finalRecordingPath) {
        const fs::path finalFile = artifactURLLocked(*manifest.finalRecordingPath, sessionId);
        if (regularFileAt(finalFile)) {
            lock.unlock();
            std::optional<RecordingCompletion> earlier;
            try {
                earlier = completion(finalFile);
            } catch (const std::exception&) {
                earlier.reset();
            }
            lock.lock();
            if (earlier) {
                completeSession(manifest, *earlier);
                return *earlier;
            }
        }
    }

    if (!isFinalizable(manifest.phase) || !manifest.rawVideoPath || !manifest.videoStartTimeSeconds)
        fail(Kind::artifactMissing);
    RecordingArtifacts artifacts;
    artifacts.directory = sessionDirectory(sessionId);
    artifacts.rawVideoURL = artifactURLLocked(*manifest.rawVideoPath, sessionId);
    if (!regularFileAt(artifacts.rawVideoURL))
        fail(Kind::artifactMissing);
    artifacts.videoStartTime = mediaTime(*manifest.videoStartTimeSeconds);
    const auto addTrack = [&](AudioSource source, const std::optional<std::string>& path,
                              const std::optional<double>& start) {
        // A name without its start time, or the reverse, is not a track.
        if (!path || !start)
            return;
        const fs::path url = artifactURLLocked(*path, sessionId);
        if (!regularFileAt(url))
            fail(Kind::artifactMissing);
        artifacts.audioTracks.push_back({source, url, mediaTime(*start)});
    };
    addTrack(AudioSource::system, manifest.systemAudioPath, manifest.systemAudioStartTimeSeconds);
    addTrack(AudioSource::microphone, manifest.microphoneAudioPath,
             manifest.microphoneAudioStartTimeSeconds);
    artifacts.embeddedAudio = manifest.embeddedAudio.value_or(false);

    manifest.phase = Phase::finalizing;
    manifest.updatedAt = now_();
    saveLocked(manifest);
    const SessionManifest saved = manifest;

    try {
        lock.unlock();
        requireRoomToMux(artifacts.rawVideoURL);
        const RecordingAudioPostProcessor::Result finalized =
            RecordingAudioPostProcessor().finalize(artifacts, progress, &mark.cancelled());
        // The side files go with the raw video below: only once the final file carries every
        // one of them that overlaps the video.
        if (!finalized.accountsFor(artifacts))
            throw RecordingAudioPostProcessorError(
                RecordingAudioPostProcessorError::Kind::invalidOutput);
        const std::optional<RecordingCompletion> result = completion(finalized.url);
        if (!result)
            fail(Kind::artifactMissing);
        lock.lock();
        completeSession(manifest, *result);
        return *result;
    } catch (...) {
        if (!lock.owns_lock())
            lock.lock();
        SessionManifest failed = saved;
        failed.phase = Phase::recoverableFailure;
        failed.updatedAt = now_();
        try {
            saveLocked(failed);
        } catch (const std::exception&) {
            // The failure that led here is the one to report.
        }
        throw;
    }
}

std::optional<RecordingCompletion> SessionArtifactStore::completion(const fs::path& file) {
    const MediaProbeResult probe = probeMedia(file);
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), "read size of " + file.string());
    if (!probe.duration.isNumeric() || probe.duration <= MediaTime::zero())
        return std::nullopt;
    if (info.st_size < 1)
        return std::nullopt;
    return RecordingCompletion{file, std::llround(probe.duration.toSeconds() * 1000.0),
                               static_cast<std::int64_t>(info.st_size)};
}

void SessionArtifactStore::completeSession(SessionManifest& manifest,
                                           const RecordingCompletion& completion) {
    std::vector<std::string> rawNames;
    for (const auto* path :
         {&manifest.rawVideoPath, &manifest.systemAudioPath, &manifest.microphoneAudioPath}) {
        if (*path)
            rawNames.push_back(**path);
    }
    SessionManifest completed = manifest;
    completed.phase = Phase::completed;
    completed.updatedAt = now_();
    completed.finalRecordingPath = completion.fileURL.filename().string();
    completed.durationMilliseconds = completion.durationMilliseconds;
    completed.fileSizeBytes = completion.fileSizeBytes;
    completed.rawVideoPath.reset();
    completed.videoStartTimeSeconds.reset();
    completed.systemAudioPath.reset();
    completed.systemAudioStartTimeSeconds.reset();
    completed.microphoneAudioPath.reset();
    completed.microphoneAudioStartTimeSeconds.reset();

    syncFinalFile(completion.fileURL);
    saveLocked(completed);
    manifest = completed;

    for (const std::string& name : rawNames) {
        try {
            std::error_code ignored;
            fs::remove(artifactURLLocked(name, manifest.sessionId()), ignored);
        } catch (const std::exception&) {
            // A raw file that cannot be located or deleted does not undo the completion.
        }
    }
}

void SessionArtifactStore::requireRoomToMux(const fs::path& rawVideoURL) const {
    struct stat info {};
    if (::stat(rawVideoURL.c_str(), &info) != 0)
        return;
    const std::int64_t required = FinalizationDiskBudget::requiredFreeBytes(info.st_size);
    if (const auto missing = FinalizationDiskBudget::shortfall(freeBytes_(rawVideoURL), required))
        throw SessionArtifactStoreError::insufficientDiskSpace(*missing);
}

} // namespace wexi
