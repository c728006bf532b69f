#include "RecorderMacCore/Artifacts/SessionManifestFiles.hpp"

#include "Platform/Media/CAFWriter.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"
#include "RecorderMacCore/Artifacts/SessionClaims.hpp"
#include "RecorderMacCore/Artifacts/SessionFolderNames.hpp"
#include "RecorderMacCore/Artifacts/SessionRoot.hpp"
#include "RecorderProtocol/JSONReader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

namespace wexi {
namespace {

using Kind = SessionArtifactStoreError::Kind;
namespace fs = std::filesystem;

constexpr mode_t folderMode = 0700;
constexpr mode_t manifestMode = 0600;

[[noreturn]] void fail(Kind kind) {
    throw SessionArtifactStoreError(kind);
}

bool hasErrno(const std::system_error& error, int value) {
    return error.code() == std::error_code(value, std::generic_category());
}

// Whether `candidate` names something below `folder`, not the folder itself.
bool liesInside(const fs::path& candidate, const fs::path& folder) {
    const std::string& inner = candidate.native();
    const std::string prefix = folder.native() + "/";
    return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

// Whether `outer` is `inner` or a folder above it; both relative and lexically normal.
bool within(const fs::path& inner, const fs::path& outer) {
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first ==
           outer.end();
}

// A name that the store or the finalisation gives a file of its own in a session folder. The
// final recording is the finalisation's to write, so only the final path may name it.
bool isOwnName(const fs::path& name, bool finalPath) {
    const std::string_view names[] = {
        SessionManifestFiles::manifestFileName,
        SessionManifestFiles::preparedFailureFileName,
        SessionClaims::lockFileName,
        sessionFolderNames::stagedRecording,
        sessionFolderNames::mixedAudio,
        sessionFolderNames::premixedAudio,
        sessionFolderNames::partialPremixedAudio,
        sessionFolderNames::premixRecord,
    };
    if (!finalPath && name == sessionFolderNames::finalRecording) {
        return true;
    }
    return std::any_of(std::begin(names), std::end(names), [&name](std::string_view own) {
        // The journals of the pre-mix's audio files go with them.
        return name == own || name == CAFWriter::journalPath(own);
    });
}

void validateSessionId(std::string_view id) {
    // A session id is an opaque identifier of the host.
    if (!isOpaqueID(id)) {
        fail(Kind::invalidSessionId);
    }
}

} // namespace

SessionManifestFiles::SessionManifestFiles(fs::path rootDirectory)
    : rootDirectory_(std::move(rootDirectory)) {}

fs::path SessionManifestFiles::sessionDirectory(const std::string& sessionId) const {
    validateSessionId(sessionId);
    const fs::path candidate = standardizedPath(rootDirectory_ / sessionId);
    // "." and ".." pass the id rule and are caught here.
    if (!liesInside(candidate, rootDirectory_)) {
        fail(Kind::pathEscapesSessionRoot);
    }
    return candidate;
}

fs::path SessionManifestFiles::artifactURL(const std::string& path,
                                           const std::string& sessionId) const {
    const fs::path folder = sessionDirectory(sessionId);
    // Every use of the path ends at a NUL: the file used would not be the one checked.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        fail(Kind::pathEscapesSessionRoot);
    }
    for (const fs::path& component : fs::path(path)) {
        if (component == "..") {
            fail(Kind::pathEscapesSessionRoot);
        }
    }
    const fs::path candidate = standardizedPath(folder / path);
    if (!liesInside(candidate, folder)) {
        fail(Kind::pathEscapesSessionRoot);
    }
    // Every link on the way is resolved, a dangling one included: a writer that opens the
    // location later follows it, so its target must lie inside too.
    try {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            fail(Kind::pathEscapesSessionRoot);
        }
        if (!liesInside(posix::resolveSymbolicLinks(candidate), folder)) {
            fail(Kind::pathEscapesSessionRoot);
        }
    } catch (const std::system_error& error) {
        if (hasErrno(error, ELOOP)) {
            fail(Kind::pathEscapesSessionRoot);
        }
        throw;
    }
    return candidate;
}

std::optional<fs::path> SessionManifestFiles::regularArtifact(const std::string& path,
                                                              const std::string& sessionId) const {
    fs::path location = artifactURL(path, sessionId);
    try {
        const posix::UniqueFd folder = openFolder(sessionId);
        const auto info = posix::statBelow(
            folder.get(), location.lexically_relative(sessionDirectory(sessionId)));
        if (info && S_ISREG(info->st_mode)) {
            return location;
        }
    } catch (const std::exception&) {
        // What cannot be looked at is not there to be used.
    }
    return std::nullopt;
}

void SessionManifestFiles::validatePaths(const SessionManifest& manifest) const {
    const fs::path folder = sessionDirectory(manifest.sessionId());
    // Each present path, lexically normal and relative to the folder, and whether it is the final
    // recording's.
    std::vector<std::pair<fs::path, bool>> paths;
    for (const auto* path : {&manifest.rawVideoPath, &manifest.systemAudioPath,
                             &manifest.microphoneAudioPath, &manifest.finalRecordingPath}) {
        if (*path) {
            paths.emplace_back(artifactURL(**path, manifest.sessionId()).lexically_relative(folder),
                               path == &manifest.finalRecordingPath);
        }
    }
    for (const auto* time : {&manifest.videoStartTimeSeconds, &manifest.systemAudioStartTimeSeconds,
                             &manifest.microphoneAudioStartTimeSeconds}) {
        if (*time && !std::isfinite(**time)) {
            fail(Kind::unsupportedManifest);
        }
    }
    // A completed finalisation deletes the raw files (and their journals) that the manifest
    // named, and a finalisation writes and deletes files of its own: a manifest whose names meet
    // would have it delete what it had just reported, or its own manifest.
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const auto& [path, finalPath] = paths[index];
        for (const fs::path& component : path) {
            if (isOwnName(component, finalPath)) {
                fail(Kind::unsupportedManifest);
            }
        }
        for (std::size_t other = 0; other < index; ++other) {
            const fs::path& otherPath = paths[other].first;
            if (within(path, otherPath) || within(otherPath, path) ||
                path == CAFWriter::journalPath(otherPath) ||
                otherPath == CAFWriter::journalPath(path)) {
                fail(Kind::unsupportedManifest);
            }
        }
    }
}

struct stat SessionManifestFiles::sessionEntry(int rootFd, const std::string& sessionId) {
    const auto info = posix::statAt(rootFd, sessionId);
    if (!info) {
        fail(Kind::missingManifest);
    }
    if (S_ISLNK(info->st_mode)) {
        fail(Kind::pathEscapesSessionRoot);
    }
    return *info;
}

posix::UniqueFd SessionManifestFiles::openFolder(const std::string& sessionId) const {
    try {
        const posix::UniqueFd rootFd = posix::openDirectory(rootDirectory_);
        if (!S_ISDIR(sessionEntry(rootFd.get(), sessionId).st_mode)) {
            fail(Kind::missingManifest);
        }
        return posix::openDirectoryAt(rootFd.get(), sessionId);
    } catch (const std::system_error& error) {
        if (hasErrno(error, ENOENT)) {
            fail(Kind::missingManifest);
        }
        if (hasErrno(error, ELOOP) || hasErrno(error, ENOTDIR)) {
            fail(Kind::pathEscapesSessionRoot); // swapped for a link since the stat
        }
        throw;
    }
}

void SessionManifestFiles::createFolder(const std::string& sessionId) const {
    sessionDirectory(sessionId);
    const posix::UniqueFd rootFd = posix::openDirectory(rootDirectory_);
    try {
        posix::makeDirectoryAt(rootFd.get(), sessionId, folderMode);
    } catch (const std::system_error& error) {
        if (hasErrno(error, EEXIST)) {
            fail(Kind::invalidSessionId);
        }
        throw;
    }
    posix::syncDirectory(rootFd.get());
}

void SessionManifestFiles::save(const SessionManifest& manifest, std::string_view fileName) const {
    if (manifest.schemaVersion() != SessionManifest::currentSchemaVersion) {
        fail(Kind::unsupportedManifest);
    }
    sessionDirectory(manifest.sessionId());
    const posix::UniqueFd folder = openFolder(manifest.sessionId());
    validatePaths(manifest);
    posix::writeFileAtomicallyAt(folder.get(), std::string(fileName), manifest.encoded(),
                                 manifestMode);
}

void SessionManifestFiles::removePreparedFailure(const std::string& sessionId) const {
    try {
        const posix::UniqueFd folder = openFolder(sessionId);
        ::unlinkat(folder.get(), std::string(preparedFailureFileName).c_str(), 0);
    } catch (const std::exception&) {
        // Without its folder there is no mark to remove.
    }
}

bool SessionManifestFiles::replaceWithPreparedFailure(const std::string& sessionId) const {
    try {
        const posix::UniqueFd folder = openFolder(sessionId);
        if (::renameat(folder.get(), std::string(preparedFailureFileName).c_str(), folder.get(),
                       std::string(manifestFileName).c_str()) == 0) {
            posix::syncDirectory(folder.get());
            return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

SessionManifest SessionManifestFiles::load(const std::string& sessionId) const {
    sessionDirectory(sessionId);
    const posix::UniqueFd folder = openFolder(sessionId);
    std::string bytes;
    try {
        bytes = posix::readFileAt(folder.get(), std::string(manifestFileName), manifestByteLimit);
    } catch (const std::system_error& error) {
        if (hasErrno(error, ENOENT)) {
            fail(Kind::missingManifest);
        }
        if (hasErrno(error, ELOOP)) {
            fail(Kind::pathEscapesSessionRoot); // "session.json" is a link
        }
        throw;
    }
    SessionManifest manifest = SessionManifest::decode(bytes);
    if (manifest.sessionId() != sessionId ||
        manifest.schemaVersion() != SessionManifest::currentSchemaVersion) {
        fail(Kind::unsupportedManifest);
    }
    validatePaths(manifest);
    return manifest;
}

} // namespace wexi
