#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

// File operations relative to an open folder that never follow a symbolic link in the name
// they are given, so that a link planted inside a folder cannot lead a write or a delete
// elsewhere. Failures are thrown as std::system_error carrying errno.
namespace wexi::posix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

/// Writes every byte, going on after interrupted and short writes; a failure throws
/// std::system_error naming `name`.
void writeAll(int fd, std::string_view bytes, const std::string& name);

// Opens a folder by absolute path; the last component must not be a symbolic link.
UniqueFd openDirectory(const std::filesystem::path& path);

// Opens the folder `name` inside `dirFd`; a symbolic link fails with ELOOP or ENOTDIR.
UniqueFd openDirectoryAt(int dirFd, const std::string& name);

// lstat of `name` inside `dirFd`; absent when nothing is there (ENOENT, ENOTDIR, and a single
// name too long for the file system, which nothing can bear).
std::optional<struct stat> statAt(int dirFd, const std::string& name);

// lstat of the relative path below `dirFd`, each folder on the way opened without following a
// link: absent when nothing is there or a link or non-folder stands on the way, so that what it
// describes is the entry at that very path.
std::optional<struct stat> statBelow(int dirFd, const std::filesystem::path& relativePath);

// Creates exactly one folder and gives it exactly `mode`, whatever the umask. An existing
// entry fails with EEXIST, which makes creation itself the test for a name being free.
void makeDirectoryAt(int dirFd, const std::string& name, mode_t mode);

// Makes the folder's entries (a new name, a rename) survive a crash.
void syncDirectory(int dirFd);

// Creates a folder and its missing parents; only the folders it creates get `mode`.
void makeDirectories(const std::filesystem::path& path, mode_t mode);

// Entry names of the folder, "." and ".." left out.
std::vector<std::string> listDirectory(int dirFd);

// Contents of the regular file `name` inside `dirFd`, not through a link. A file of more than
// `maxBytes` fails with EFBIG before its content is read.
std::string readFileAt(int dirFd, const std::string& name, std::size_t maxBytes);

// Replaces `name` inside `dirFd` with `bytes` so that a reader sees either the old or the new
// content: the data goes to a temporary file in the same folder, which gets `mode`, is synced,
// renamed over `name`, and the folder is synced. On failure the temporary file is removed and
// the old content is untouched.
void writeFileAtomicallyAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode);

// Removes `name` inside `dirFd` with everything below it. Links are removed, never followed.
// Any depth goes: the walk holds the way down on the heap and one folder open at a time, and
// stops when a folder it climbs back to is no longer the one it came down from.
void removeTreeAt(int dirFd, const std::string& name);

// Resolves every symbolic link of an absolute path, including dangling ones, as far as the
// path exists; the part that does not exist is appended as written. Throws ELOOP after 40
// links.
std::filesystem::path resolveSymbolicLinks(const std::filesystem::path& absolutePath);

// Bytes available to an unprivileged user on the volume of the folder (statvfs), or absent.
std::optional<std::int64_t> availableBytesOnVolume(const std::filesystem::path& folder);

} // namespace wexi::posix
