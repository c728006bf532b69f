#pragma once

#include "Platform/Base/PosixFiles.hpp"
#include "RecorderMacCore/Artifacts/SessionManifest.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace wexi {

// The session folders under the root and the manifests in them: where a session's folder and
// its artifacts lie, and each manifest read, checked and written atomically. It keeps nothing but
// the root, so it needs no lock of its own; the store calls it under the store's lock, so that
// a read and the write that follows it see no other writer between them.
//
// Nothing here follows a symbolic link out of the root: a session folder is opened without
// following links, a session folder that is a link is refused, and an artifact location is
// checked with every link on its way resolved (a dangling one too).
class SessionManifestFiles {
public:
    static constexpr std::string_view manifestFileName = "session.json";
    // The failure mark of a finalisation under way, ready to replace the manifest.
    static constexpr std::string_view preparedFailureFileName = "session.failed.json";
    // The largest manifest read. The recorder's own stay under 2 KB; a file far larger is not a
    // manifest, and reading it whole would hold up every command behind the store.
    static constexpr std::size_t manifestByteLimit = 1 << 20;

    // The root must exist already, standardised with its links resolved.
    explicit SessionManifestFiles(std::filesystem::path rootDirectory);

    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }

    // The session folder's location; touches no file. invalidSessionId for an id that is not an
    // opaque identifier, pathEscapesSessionRoot for one that names no folder below the root.
    std::filesystem::path sessionDirectory(const std::string& sessionId) const;
    // The location of a manifest-relative path, guaranteed to lie inside the session folder.
    std::filesystem::path artifactURL(const std::string& path, const std::string& sessionId) const;
    // The same location when a regular file stands there, reached without a symbolic link below
    // the session folder; absent otherwise. What recovery counts as present: a FIFO, device,
    // socket or folder is not, nor a file under two names, one of which a deletion could take.
    std::optional<std::filesystem::path> regularArtifact(const std::string& path,
                                                         const std::string& sessionId) const;

    // What stands in the root under the session's name, not following a link: nothing there is
    // missingManifest, and a link in the folder's place is refused as leading out of the root.
    static struct stat sessionEntry(int rootFd, const std::string& sessionId);
    // The session's folder, opened without following a link; a missing root counts as a missing
    // folder.
    posix::UniqueFd openFolder(const std::string& sessionId) const;
    // Creates the session folder (0700) and makes its entry durable. The creation is the test
    // that the id is free: invalidSessionId when something stands there already.
    void createFolder(const std::string& sessionId) const;

    // Reads and checks "session.json": its id must be the folder's, its schema the current one
    // and every path it names must lie inside the folder, name no file of the store's or the
    // finalisation's own and no file that another of its paths names. A file larger than
    // manifestByteLimit is refused (EFBIG) unread.
    SessionManifest load(const std::string& sessionId) const;
    // Replaces the named file of the manifest's folder atomically (mode 0600): a failed save
    // leaves the previous file whole and no temporary file behind.
    void save(const SessionManifest& manifest, std::string_view fileName = manifestFileName) const;
    // Removes the prepared failure mark, if any; a missing folder holds none.
    void removePreparedFailure(const std::string& sessionId) const;
    // Puts the prepared failure mark in the manifest's place (a rename, which needs no room on
    // the volume); false when it cannot.
    bool replaceWithPreparedFailure(const std::string& sessionId) const;

private:
    void validatePaths(const SessionManifest& manifest) const;

    const std::filesystem::path rootDirectory_;
};

} // namespace wexi
