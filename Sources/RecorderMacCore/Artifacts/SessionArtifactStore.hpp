#pragma once

#include "Platform/Base/StopFlag.hpp"
#include "RecorderMacCore/Artifacts/RecoverableSession.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"
#include "RecorderMacCore/Artifacts/SessionManifest.hpp"
#include "RecorderMacCore/Finalization/RecordingCompletion.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wexi {

// Owns the session root: one folder per recording, each holding its media files and its
// manifest "session.json". One store exists per process and every caller waits for it: each
// operation runs whole under the store's lock and reads the disk afresh.
//
// Nothing here follows a symbolic link out of the root: session folders are opened without
// following links, a session folder that is a link is refused, artifact locations are checked
// with every link resolved (dangling ones too), and deletes remove links instead of following
// them.
class SessionArtifactStore {
public:
    // The store's clock: every updatedAt it writes, and createdAt when none is given.
    using DateSource = std::function<SessionDate()>;
    // Free bytes of the volume holding a location, absent when it cannot be asked.
    using FreeBytesProbe =
        std::function<std::optional<std::int64_t>(const std::filesystem::path& location)>;
    using Environment = std::map<std::string, std::string>;

    static constexpr std::string_view rootEnvironmentKey = "WEXI_SESSION_ROOT";
    // How much longer than other sessions a recoverable session survives the sweep.
    static constexpr std::chrono::seconds recoverableRetention{2'592'000};
    static constexpr std::string_view manifestFileName = "session.json";

    // Creates the root and its missing parents (mode 0700; existing folders are left as they
    // are) and keeps it standardised with its links resolved. Empty functions take the
    // defaults: the system clock and the volume's free space.
    explicit SessionArtifactStore(const std::filesystem::path& rootDirectory, DateSource now = {},
                                  FreeBytesProbe freeBytes = {});

    // The process's store, rooted at WEXI_SESSION_ROOT (relative to the working folder when
    // relative). No root, or an empty one: pathEscapesSessionRoot.
    static std::shared_ptr<SessionArtifactStore> live(const Environment& environment);

    SessionArtifactStore(const SessionArtifactStore&) = delete;
    SessionArtifactStore& operator=(const SessionArtifactStore&) = delete;

    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }

    // Creates the session folder (0700) and saves its first manifest, phase preparing. The
    // folder's creation is the test that the id is free, so two creators racing for one id
    // cannot both win. A failed save leaves the folder behind.
    SessionManifest createSession(const std::string& sessionId,
                                  std::optional<SessionDate> createdAt = std::nullopt);
    // Replaces "session.json" atomically (mode 0600): a failed save leaves the previous
    // manifest whole and no temporary file behind. No phase transition is checked.
    void save(const SessionManifest& manifest);
    SessionManifest load(const std::string& sessionId);
    // The session folder's location; touches no file.
    std::filesystem::path sessionDirectory(const std::string& sessionId) const;
    // The location of a manifest-relative path, guaranteed to lie inside the session folder.
    std::filesystem::path artifactURL(const std::string& path, const std::string& sessionId);
    // Deletes the session folder with everything in it.
    // A finalisation of the session that is running is cancelled and waited for first.
    void discard(const std::string& sessionId);

    // Finalizable and completed sessions, latest updatedAt first, ties by id ascending.
    // Sessions whose manifest cannot be read are skipped.
    std::vector<RecoverableSession> recoverableSessions();
    // Removes old sessions and returns their ids sorted: unreadable ones by their folder's
    // modification date and unrecoverable ones by updatedAt, both when earlier than
    // olderThan; recoverable ones when updatedAt is earlier than recoverableOlderThan
    // (default: olderThan less recoverableRetention). Live sessions are never removed; a
    // folder that cannot be removed is logged and skipped.
    std::vector<std::string>
    sweepUnrecoverable(SessionDate olderThan,
                       std::optional<SessionDate> recoverableOlderThan = std::nullopt);
    // Loads the manifest, sets phase recoverableFailure and updatedAt, saves it.
    void markRecoverableFailure(const std::string& sessionId);

    // Sessions being recorded by this process. A recording in progress keeps the updatedAt of
    // its start, so after a day the sweep's rules alone would judge it unrecoverable; a live
    // mark keeps it out of every sweep until cleared.
    void markLive(const std::string& sessionId);
    void clearLive(const std::string& sessionId);
    bool isLive(const std::string& sessionId) const;

    // Fraction of a finalisation done, 0...1; called from the post-processor's own thread.
    using FinalizationProgress = std::function<void(double)>;

    // Turns a session's raw files into its verified "recording-final.mp4": a session whose
    // final file is still usable completes again without a new export; otherwise the manifest
    // goes "finalizing", the volume must hold the raw video's size plus a margin, the
    // post-processor publishes the file, its duration and size are measured, the manifest
    // says "completed" and the raw files are deleted. A failure after "finalizing" leaves
    // "recoverableFailure" with the raw files untouched. The lock is released while the
    // post-processor and the measuring run; meanwhile the session carries an in-flight mark
    // that keeps it out of sweeps and refuses a second finalisation of it
    // (finalizationInProgress).
    // A stop requested of `stop`, before or during the run, ends it early the same way as a
    // delete of the session does: it fails as cancelled, leaves "recoverableFailure" and
    // publishes nothing.
    RecordingCompletion retryFinalization(const std::string& sessionId,
                                          const FinalizationProgress& progress = {},
                                          StopFlag stop = {});
    bool isFinalizing(const std::string& sessionId) const;

private:
    class FinalizationMark;

    std::optional<RecordingCompletion> finishedRecording(const SessionManifest& manifest);
    static std::optional<RecordingCompletion> completion(const std::filesystem::path& file);
    void completeSession(SessionManifest& manifest, const RecordingCompletion& completion);
    void requireRoomToMux(const std::filesystem::path& rawVideoURL) const;

    SessionManifest loadLocked(const std::string& sessionId);
    void saveLocked(const SessionManifest& manifest);
    std::filesystem::path artifactURLLocked(const std::string& path, const std::string& sessionId);
    void validatePaths(const SessionManifest& manifest);
    std::optional<RecoverableSession> recoverableSession(const SessionManifest& manifest);
    std::vector<std::string> listSessionIds(int rootFd) const;
    bool isProtectedLocked(const std::string& sessionId) const;

    const std::filesystem::path rootDirectory_;
    const DateSource now_;
    // Kept for the free-space check before finalisation.
    const FreeBytesProbe freeBytes_;

    mutable std::mutex mutex_;
    std::set<std::string> liveSessions_;
    // Sessions being finalised, each with the flag that cancels its run.
    std::map<std::string, StopFlag> finalizingSessions_;
    std::condition_variable finalizationEnded_;
};

} // namespace wexi
