#include "RecorderMacCore/Artifacts/SessionRoot.hpp"

#include "Platform/Base/PosixFiles.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace wexi {

namespace fs = std::filesystem;

namespace {

constexpr mode_t folderMode = 0700;

} // namespace

fs::path sessionRootFromEnvironment(const std::map<std::string, std::string>& environment) {
    const auto found = environment.find(std::string(sessionRootEnvironmentKey));
    if (found == environment.end()) {
        throw SessionArtifactStoreError::explained(
            SessionArtifactStoreErrorKind::pathEscapesSessionRoot,
            std::string(sessionRootEnvironmentKey) + " is not set");
    }
    if (found->second.empty()) {
        throw SessionArtifactStoreError::explained(
            SessionArtifactStoreErrorKind::pathEscapesSessionRoot,
            std::string(sessionRootEnvironmentKey) + " is empty");
    }
    return found->second;
}

fs::path prepareSessionRoot(const fs::path& root) {
    const fs::path absolute =
        standardizedPath(root.is_absolute() ? root : fs::current_path() / root);
    posix::makeDirectories(absolute, folderMode);
    // makeDirectories takes any existing entry for a folder; a file in the root's place is
    // the file system's error here, not a store whose every operation fails later.
    const fs::path resolved = fs::canonical(absolute);
    if (!fs::is_directory(resolved)) {
        throw std::system_error(ENOTDIR, std::generic_category(),
                                "session root \"" + resolved.native() + "\"");
    }
    return resolved;
}

fs::path standardizedPath(const fs::path& path) {
    std::string text = path.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

} // namespace wexi
