#include "RecorderMacCore/Artifacts/SessionRoot.hpp"

#include "Platform/Base/PosixFiles.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {

namespace fs = std::filesystem;

namespace {

constexpr mode_t folderMode = 0700;

// Room for one user or group entry of the system's databases; an entry larger than that is
// taken as not found.
std::vector<char> lookupBuffer(int sizeName) {
    const long suggested = ::sysconf(sizeName);
    return std::vector<char>(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
}

// The group that a user's own files get when the system gives each user a group of their own,
// with the user's name and no other member: a umask of 002, which such systems often set, leaves
// it write access to every folder the user makes, and nobody else gains anything by it.
bool isOwnPrivateGroup(gid_t group) {
    std::vector<char> userBuffer = lookupBuffer(_SC_GETPW_R_SIZE_MAX);
    passwd user{};
    passwd* foundUser = nullptr;
    if (::getpwuid_r(::geteuid(), &user, userBuffer.data(), userBuffer.size(), &foundUser) != 0 ||
        foundUser == nullptr || user.pw_gid != group) {
        return false;
    }
    std::vector<char> groupBuffer = lookupBuffer(_SC_GETGR_R_SIZE_MAX);
    ::group entry{};
    ::group* foundGroup = nullptr;
    if (::getgrgid_r(group, &entry, groupBuffer.data(), groupBuffer.size(), &foundGroup) != 0 ||
        foundGroup == nullptr || std::strcmp(entry.gr_name, user.pw_name) != 0) {
        return false;
    }
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (std::strcmp(*member, user.pw_name) != 0) {
            return false;
        }
    }
    return true;
}

// Whoever else may write into the root could plant sessions there that this recorder would list,
// finalise and rewrite as its own user, or remove the recordings it keeps.
void requireOwnRoot(const fs::path& root) {
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "session root \"" + root.native() + "\"");
    }
    const std::string named = "session root \"" + root.native() + "\" ";
    if (info.st_uid != ::geteuid()) {
        throw std::runtime_error(named + "belongs to another user (uid " +
                                 std::to_string(info.st_uid) + ")");
    }
    if ((info.st_mode & S_IWOTH) != 0) {
        throw std::runtime_error(named + "is writable by other users");
    }
    if ((info.st_mode & S_IWGRP) != 0 && !isOwnPrivateGroup(info.st_gid)) {
        throw std::runtime_error(named + "is writable by its group (gid " +
                                 std::to_string(info.st_gid) + ")");
    }
}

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
    requireOwnRoot(resolved);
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
