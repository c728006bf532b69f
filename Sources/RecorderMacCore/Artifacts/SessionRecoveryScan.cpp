#include "RecorderMacCore/Artifacts/SessionRecoveryScan.hpp"

#include "Platform/Base/Log.hpp"
#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Base/UUID.hpp"
#include "Platform/Media/MP4BoxFile.hpp"
#include "RecorderProtocol/JSONReader.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace wexi {
namespace {

namespace fs = std::filesystem;

WallTime modificationDate(const struct stat& info) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

} // namespace

SessionRecoveryScan::SessionRecoveryScan(const SessionManifestFiles& folders) : folders_(folders) {}

std::vector<std::string>
SessionRecoveryScan::listSessionIds(int rootFd, std::vector<std::string>* others) const {
    std::vector<std::string> ids;
    for (std::string& name : posix::listDirectory(rootFd)) {
        if (name.front() == '.') {
            continue;
        }
        bool folder = false;
        try {
            const auto info = posix::statAt(rootFd, name);
            // A link is not a folder: a session folder that is a link is never listed or swept.
            folder = info && S_ISDIR(info->st_mode);
        } catch (const std::system_error&) {
            // An entry whose kind cannot be read is not taken for a session.
        }
        if (folder && isOpaqueID(name)) {
            ids.push_back(std::move(name));
        } else if (others) {
            others->push_back(std::move(name));
        }
    }
    return ids;
}

bool SessionRecoveryScan::isMarkedAsSession(int rootFd, const std::string& name) {
    try {
        // A file or a link never was a session's folder, whatever its name.
        const auto entry = posix::statAt(rootFd, name);
        if (!entry || !S_ISDIR(entry->st_mode)) {
            return false;
        }
        if (isGeneratedIdentifier(name, generatedSessionIdPrefix)) {
            return true;
        }
        const posix::UniqueFd folder = posix::openDirectoryAt(rootFd, name);
        return posix::statAt(folder.get(), std::string(SessionManifestFiles::manifestFileName)) ||
               posix::statAt(folder.get(), std::string(SessionClaims::lockFileName));
    } catch (const std::system_error&) {
        return false; // what cannot be looked into is not known to be a session
    }
}

void SessionRecoveryScan::reportLeftAlone(const std::string& name) {
    if (reportedLeftAlone_.insert(name).second) {
        logLine(LogPrefix::sessionArtifactStore,
                "sweep leaves \"" + name + "\" in the session root alone: not a session");
    }
}

std::optional<RecoverableSession>
SessionRecoveryScan::recoverableSession(const SessionClaims& claims,
                                        const SessionManifest& manifest) const {
    using Phase = SessionManifest::Phase;
    const RecoverableSession finalizable{
        manifest.sessionId(), RecoverableSession::Kind::finalizable,
        manifest.createdAt(), manifest.updatedAt,
        std::nullopt,         std::nullopt,
        std::nullopt};
    switch (manifest.phase) {
    case Phase::artifactsReady:
    case Phase::finalizing:
    case Phase::recoverableFailure:
        // A raw video that is not a regular file (a FIFO, a device) is offered for nothing.
        if (manifest.rawVideoPath && manifest.videoStartTimeSeconds &&
            std::isfinite(*manifest.videoStartTimeSeconds) &&
            folders_.regularArtifact(*manifest.rawVideoPath, manifest.sessionId())) {
            return finalizable;
        }
        return std::nullopt;
    case Phase::completed:
        // The host opens what it is given: a FIFO would hold it up for ever.
        if (manifest.finalRecordingPath) {
            if (std::optional<fs::path> output =
                    folders_.regularArtifact(*manifest.finalRecordingPath, manifest.sessionId())) {
                return RecoverableSession{
                    manifest.sessionId(),  RecoverableSession::Kind::completed,
                    manifest.createdAt(),  manifest.updatedAt,
                    std::move(*output),    manifest.durationMilliseconds,
                    manifest.fileSizeBytes};
            }
        }
        return std::nullopt;
    case Phase::capturing:
        // Its process ended during the recording and left what can be finalised.
        if (isAbandonedCapture(claims, manifest)) {
            return finalizable;
        }
        return std::nullopt;
    case Phase::preparing:
        return std::nullopt;
    }
    return std::nullopt;
}

bool SessionRecoveryScan::isAbandonedCapture(const SessionClaims& claims,
                                             const SessionManifest& manifest) const {
    const std::string& sessionId = manifest.sessionId();
    if (manifest.phase != SessionManifest::Phase::capturing || claims.isLive(sessionId) ||
        !manifest.rawVideoPath || !manifest.videoStartTimeSeconds ||
        !std::isfinite(*manifest.videoStartTimeSeconds)) {
        return false;
    }
    const std::optional<fs::path> rawVideo =
        folders_.regularArtifact(*manifest.rawVideoPath, sessionId);
    if (!rawVideo) {
        return false;
    }
    try {
        const posix::UniqueFd rootFd = posix::openDirectory(folders_.rootDirectory());
        return !claims.lockedElsewhere(rootFd.get(), sessionId) &&
               MP4BoxFile::holdsWholeFragment(*rawVideo);
    } catch (const std::exception&) {
        return false; // a raw video that cannot be read holds nothing to recover
    }
}

std::vector<RecoverableSession>
SessionRecoveryScan::recoverableSessions(const SessionClaims& claims) const {
    const posix::UniqueFd rootFd = posix::openDirectory(folders_.rootDirectory());
    std::vector<RecoverableSession> sessions;
    for (const std::string& id : listSessionIds(rootFd.get())) {
        // Another process is recording or finalising it: it is not ours to offer.
        if (claims.lockedElsewhere(rootFd.get(), id)) {
            continue;
        }
        std::optional<SessionManifest> manifest;
        try {
            manifest = folders_.load(id);
        } catch (const std::exception&) {
            continue; // any session that does not read back is skipped
        }
        if (auto entry = recoverableSession(claims, *manifest)) {
            sessions.push_back(std::move(*entry));
        }
    }
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
        if (a.updatedAt != b.updatedAt) {
            return a.updatedAt > b.updatedAt;
        }
        return a.sessionId < b.sessionId;
    });
    return sessions;
}

std::vector<std::string> SessionRecoveryScan::sweep(SessionClaims& claims, WallTime olderThan,
                                                    WallTime recoverableOlderThan) {
    const posix::UniqueFd rootFd = posix::openDirectory(folders_.rootDirectory());
    std::vector<std::string> removed;
    std::vector<std::string> others;
    for (const std::string& id : listSessionIds(rootFd.get(), &others)) {
        folders_.sessionDirectory(id);
        if (claims.isProtected(id) || claims.lockedElsewhere(rootFd.get(), id)) {
            continue;
        }
        // A folder of the user's that happens to be named like a session is not the store's to
        // remove, however old.
        if (!isMarkedAsSession(rootFd.get(), id)) {
            reportLeftAlone(id);
            continue;
        }
        bool remove = false;
        std::optional<SessionManifest> manifest;
        try {
            manifest = folders_.load(id);
        } catch (const std::exception&) {
            // Unreadable: judged by the folder's own modification date, kept when unknown.
            try {
                const auto info = posix::statAt(rootFd.get(), id);
                remove = info && S_ISDIR(info->st_mode) && modificationDate(*info) < olderThan;
            } catch (const std::system_error&) {
                remove = false;
            }
        }
        if (manifest) {
            std::optional<RecoverableSession> entry;
            try {
                entry = recoverableSession(claims, *manifest);
            } catch (const std::exception&) {
                entry.reset();
            }
            remove = manifest->updatedAt < (entry ? recoverableOlderThan : olderThan);
        }
        if (!remove) {
            continue;
        }
        try {
            // Held while the folder goes, so that no other process starts on it meanwhile; a
            // session that another process took since the check above stays.
            claims.holdLock(id);
        } catch (const std::exception&) {
            continue;
        }
        try {
            posix::removeTreeAt(rootFd.get(), id);
            claims.releaseLock(id);
            removed.push_back(id);
        } catch (const std::exception& error) {
            claims.releaseLock(id);
            // One folder that resists removal must not keep the others, or the listing that
            // follows a sweep, from working.
            logLine(LogPrefix::sessionArtifactStore,
                    "sweep could not remove session " + id + ": " + error.what());
        }
    }
    for (const std::string& name : others) {
        reportLeftAlone(name);
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

} // namespace wexi
