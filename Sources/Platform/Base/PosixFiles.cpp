/*
 * Carries out file and folder operations on open descriptors and turns failed system calls into
 * exceptions that carry errno. An atomic write tries writeUnnamedThenLink, falls back to
 * writeNamedTemporary when that yields no name, and ends with a rename and a folder sync. Removing
 * a tree pairs enterFolder, which clears a folder down to its subfolders, with a stack that
 * removeTreeAt works off from the deepest folder upwards. Descriptors from open and openat sit in
 * UniqueFd, so an exception on the way closes them.
 */
#include "Platform/Base/PosixFiles.hpp"

#include <cerrno>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace wexi::posix {
namespace {

// Takes the error as an argument for callers whose cleanup may have changed errno since the
// failure, and for those that choose the code themselves, such as EFBIG.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void throwErrno(const std::string& what) {
    throwErrno(errno, what);
}

// describe("open", "a.txt") gives: open "a.txt".
std::string describe(const char* operation, const std::string& name) {
    return std::string(operation) + " \"" + name + "\"";
}

// Four draws add four hex digits each, lowest bits first: a draw ending in 0x1a2f adds "f2a1". The
// result is 22 characters longer than `name`. Nothing here checks that it is free; the callers
// find that out when creating or linking it fails with EEXIST.
std::string temporaryName(const std::string& name) {
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string suffix;
    for (int i = 0; i < 4; ++i) {
        auto value = random();
        for (int j = 0; j < 4; ++j) {
            suffix += digits[value & 0xF];
            value >>= 4;
        }
    }
    return "." + name + "." + suffix + ".tmp";
}

// Writes, sets the mode and syncs an open file; closes it and reports close's own failure,
// which some file systems use for a late write error.
void fillAndClose(UniqueFd file, std::string_view bytes, mode_t mode, const std::string& name) {
    writeAll(file.get(), bytes, name);
    // The mode given at creation was reduced by the umask; this sets it exactly.
    if (::fchmod(file.get(), mode) != 0) {
        throwErrno(describe("chmod", name));
    }
    // The data must be on disk before the caller renames the file into place, or a crash could
    // leave the final name on incomplete content.
    if (::fsync(file.get()) != 0) {
        throwErrno(describe("fsync", name));
    }
    // Released first, so that the destructor does not close the same number a second time, when it
    // may already belong to another file.
    if (::close(file.release()) != 0) {
        throwErrno(describe("close", name));
    }
}

// Cleanup on a failure path: errno is put back so that the caller still reports the error that led
// here, not one from the unlink.
void unlinkQuietly(int dirFd, const std::string& name) {
    const int saved = errno;
    ::unlinkat(dirFd, name.c_str(), 0);
    errno = saved;
}

// An unnamed file (O_TMPFILE) cannot be left behind by a process that dies while writing: it
// only gets a name once complete. Absent when the file system cannot make one or /proc is not
// there to name it.
std::optional<std::string> writeUnnamedThenLink(int dirFd, const std::string& name,
                                                std::string_view bytes, mode_t mode) {
    // With O_TMPFILE the path names a folder, here dirFd itself, so the file lies on the same file
    // system as its later name, as a hard link requires.
    UniqueFd file(::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!file) {
        // Nothing has been written yet, so the caller can start over with a named file.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            return std::nullopt;
        }
        throwErrno(describe("create temporary file for", name));
    }
    // The descriptor must stay open until the link is made: an unnamed file disappears with its
    // last descriptor.
    const std::string procPath = "/proc/self/fd/" + std::to_string(file.get());
    writeAll(file.get(), bytes, name);
    if (::fchmod(file.get(), mode) != 0) {
        throwErrno(describe("chmod", name));
    }
    if (::fsync(file.get()) != 0) {
        throwErrno(describe("fsync", name));
    }
    // linkat does not replace an existing entry, so the file first gets a temporary name and the
    // caller renames it. Only a name already taken leads to another try.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temporary = temporaryName(name);
        // The /proc entry is a symbolic link; AT_SYMLINK_FOLLOW makes linkat name the open file
        // behind it rather than the link.
        if (::linkat(AT_FDCWD, procPath.c_str(), dirFd, temporary.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
            // The file has a name by now and would stay behind, so a failed close has to remove
            // it.
            if (::close(file.release()) != 0) {
                unlinkQuietly(dirFd, temporary);
                throwErrno(describe("close", name));
            }
            return temporary;
        }
        // The unnamed file goes away with its descriptor, and the caller writes the bytes again by
        // the other route.
        if (errno == ENOENT && attempt == 0) {
            return std::nullopt; // no /proc
        }
        if (errno != EEXIST) {
            throwErrno(describe("link temporary file for", name));
        }
    }
    throwErrno(EEXIST, describe("link temporary file for", name));
}

std::string writeNamedTemporary(int dirFd, const std::string& name, std::string_view bytes,
                                mode_t mode) {
    for (int attempt = 0;; ++attempt) {
        const std::string temporary = temporaryName(name);
        // O_EXCL refuses a name that exists in any form, a symbolic link included, so the file
        // written is a new one.
        UniqueFd file(::openat(dirFd, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file) {
            // Attempts 0 to 7 may go on to another name; a ninth collision is thrown.
            if (errno == EEXIST && attempt < 8) {
                continue;
            }
            throwErrno(describe("create temporary file for", name));
        }
        // From here on the file has a name, so whatever goes wrong has to remove it before the
        // exception goes on.
        try {
            fillAndClose(std::move(file), bytes, mode, name);
        } catch (...) {
            unlinkQuietly(dirFd, temporary);
            throw;
        }
        return temporary;
    }
}

// A folder on the way down of removeTreeAt: its name in the folder above, its identity, and
// the subfolders it still holds.
struct FolderOnTheWay {
    std::string name;
    // Device and inode together identify the folder whatever its name, which lets removeTreeAt
    // recognise it when it comes back through "..".
    dev_t device = 0;
    ino_t inode = 0;
    // Taken from the back one at a time; once empty, the folder itself can be removed.
    std::vector<std::string> subfolders;
};

// Opens the folder `name` inside `dirFd` without following a link, removes everything in it but
// its subfolders and puts it on the way; nothing when it is gone already.
UniqueFd enterFolder(int dirFd, const std::string& name, std::vector<FolderOnTheWay>& way) {
    // An invalid result leaves `way` as it was, which tells the caller to stay in the folder it is
    // in.
    UniqueFd folder(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        if (errno == ENOENT) {
            return folder;
        }
        // A folder swapped for a link since it was listed fails here: nothing outside is touched.
        throwErrno(describe("open folder", name));
    }
    struct stat identity {};
    // Taken from the open descriptor, so the identity is that of the folder being emptied even if
    // its name is reused meanwhile.
    if (::fstat(folder.get(), &identity) != 0) {
        throwErrno(describe("stat", name));
    }
    FolderOnTheWay entered{name, identity.st_dev, identity.st_ino, {}};
    for (std::string& entry : listDirectory(folder.get())) {
        // statAt does not follow links, so a link to a folder is not taken for a folder and is
        // unlinked below like a file. An entry that has vanished since the listing is passed over.
        const auto info = statAt(folder.get(), entry);
        if (!info) {
            continue;
        }
        if (S_ISDIR(info->st_mode)) {
            entered.subfolders.push_back(std::move(entry));
        } else if (::unlinkat(folder.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
            throwErrno(describe("remove", entry));
        }
    }
    way.push_back(std::move(entered));
    return folder;
}

} // namespace

void writeAll(int fd, std::string_view bytes, const std::string& name) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // A negative result means nothing was written, so the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            throwErrno(describe("write", name));
        }
        // After a short write of 4 out of 10 bytes, the view holds the remaining 6 for the next
        // round.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The caller becomes responsible for closing the result; -1 comes back when nothing was held.
int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

UniqueFd openDirectory(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throwErrno(describe("open folder", path.native()));
    }
    return fd;
}

UniqueFd openDirectoryAt(int dirFd, const std::string& name) {
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throwErrno(describe("open folder", name));
    }
    return fd;
}

std::optional<struct stat> statAt(int dirFd, const std::string& name) {
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // A single name longer than the file system allows cannot name anything there.
        if (errno == ENOENT || errno == ENOTDIR ||
            (errno == ENAMETOOLONG && name.find('/') == std::string::npos)) {
            return std::nullopt;
        }
        throwErrno(describe("stat", name));
    }
    return info;
}

// O_NOFOLLOW covers only the last component of a path, so the path is walked one component at a
// time: for "a/b/c", a and b are opened in turn and c is looked up in b.
std::optional<struct stat> statBelow(int dirFd, const std::filesystem::path& relativePath) {
    std::vector<std::string> parts;
    for (const std::filesystem::path& part : relativePath) {
        parts.push_back(part.native());
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    UniqueFd folder;
    int at = dirFd;
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        // The next folder is opened while `at` still refers to the previous one, which the
        // assignment then closes; `at` must be updated before it is used again.
        folder = UniqueFd(
            ::openat(at, parts[index].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                return std::nullopt;
            }
            throwErrno(describe("open folder", parts[index]));
        }
        at = folder.get();
    }
    return statAt(at, parts.back());
}

void makeDirectoryAt(int dirFd, const std::string& name, mode_t mode) {
    if (::mkdirat(dirFd, name.c_str(), mode) != 0) {
        throwErrno(describe("create folder", name));
    }
    // mkdirat applies the umask, so the mode is set again, through a descriptor opened without
    // following a link.
    const UniqueFd created = openDirectoryAt(dirFd, name);
    if (::fchmod(created.get(), mode) != 0) {
        throwErrno(describe("chmod", name));
    }
}

void syncDirectory(int dirFd) {
    if (::fsync(dirFd) != 0) {
        throwErrno("fsync folder");
    }
}

void makeDirectories(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path prefix;
    for (const auto& part : path) {
        // For "/a/b" this tries "/a" and then "/a/b", so parents come before their children.
        prefix /= part;
        if (part.empty() || part == "/") {
            continue;
        }
        if (::mkdir(prefix.c_str(), mode) != 0) {
            // Going by mkdir's answer instead of looking first also covers another process
            // creating the folder meanwhile. The mode of an existing one is left alone.
            if (errno == EEXIST) {
                continue;
            }
            throwErrno(describe("create folder", prefix.native()));
        }
        const UniqueFd created = openDirectory(prefix);
        if (::fchmod(created.get(), mode) != 0) {
            throwErrno(describe("chmod", prefix.native()));
        }
    }
}

std::vector<std::string> listDirectory(int dirFd) {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and dirFd
    // stays open for the caller.
    const int copy = ::dup(dirFd);
    if (copy < 0) {
        throwErrno("dup folder");
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        // A failed fdopendir does not take over the descriptor, so it is closed here, with errno
        // saved first.
        const int saved = errno;
        ::close(copy);
        throwErrno(saved, "list folder");
    }
    // The copy shares its read position with dirFd.
    ::rewinddir(dir);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int saved = errno;
            ::closedir(dir);
            if (saved != 0) {
                throwErrno(saved, "list folder");
            }
            return names;
        }
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") {
            names.emplace_back(entryName);
        }
    }
}

std::string readFileAt(int dirFd, const std::string& name, std::size_t maxBytes) {
    // O_NONBLOCK keeps a planted FIFO from blocking the open.
    UniqueFd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        throwErrno(describe("open", name));
    }
    struct stat info {};
    // Asked of the open descriptor, so kind and size belong to the file that is read below.
    if (::fstat(file.get(), &info) != 0) {
        throwErrno(describe("stat", name));
    }
    // A folder can be opened for reading too, so the kind has to be checked here.
    if (!S_ISREG(info.st_mode)) {
        throwErrno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, describe("read", name));
    }
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        throwErrno(EFBIG, describe("read", name));
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        // A file that grows while it is read is held to the same limit.
        if (bytes.size() > maxBytes) {
            throwErrno(EFBIG, describe("read", name));
        }
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(describe("read", name));
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

void writeFileAtomicallyAt(int dirFd, const std::string& name, std::string_view bytes,
                           mode_t mode) {
    std::optional<std::string> temporary = writeUnnamedThenLink(dirFd, name, bytes, mode);
    if (!temporary) {
        temporary = writeNamedTemporary(dirFd, name, bytes, mode);
    }
    // A symbolic link at `name` is itself replaced; the file it points to is not touched.
    if (::renameat(dirFd, temporary->c_str(), dirFd, name.c_str()) != 0) {
        unlinkQuietly(dirFd, *temporary);
        throwErrno(describe("replace", name));
    }
    // Without this the rename itself may be lost in a crash, bringing the old content back.
    syncDirectory(dirFd);
}

void removeTreeAt(int dirFd, const std::string& name) {
    const auto info = statAt(dirFd, name);
    if (!info) {
        return;
    }
    if (!S_ISDIR(info->st_mode)) {
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            throwErrno(describe("remove", name));
        }
        return;
    }
    // A tree of any depth: the way down is kept on the heap, and only the folder being emptied is
    // open. The way back up goes through "..", checked against the folder that was come down
    // from, so that a folder moved elsewhere meanwhile leads nowhere outside.
    std::vector<FolderOnTheWay> way;
    // If the folder has vanished since statAt, `way` stays empty and the loop does not run.
    UniqueFd current = enterFolder(dirFd, name, way);
    while (!way.empty()) {
        FolderOnTheWay& deepest = way.back();
        if (!deepest.subfolders.empty()) {
            // Moved out and popped before enterFolder, whose push_back may reallocate `way` and
            // leave `deepest` dangling.
            const std::string next = std::move(deepest.subfolders.back());
            deepest.subfolders.pop_back();
            // `current` moves down only when the subfolder was opened; one already gone is simply
            // dropped from the list.
            if (UniqueFd entered = enterFolder(current.get(), next, way)) {
                current = std::move(entered);
            }
            continue;
        }
        // The name is needed for the removal below, after pop_back has destroyed its entry.
        const std::string emptied = std::move(deepest.name);
        way.pop_back();
        UniqueFd parent;
        if (!way.empty()) {
            parent = UniqueFd(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat identity {};
            if (!parent || ::fstat(parent.get(), &identity) != 0) {
                throwErrno(describe("open the folder above", emptied));
            }
            if (identity.st_dev != way.back().device || identity.st_ino != way.back().inode) {
                throwErrno(EBUSY, describe("remove folder", way.back().name) +
                                      ", moved while being removed");
            }
        }
        // Closes the emptied folder. For the topmost one `parent` is empty, so the removal goes
        // through the caller's dirFd instead.
        current = std::move(parent);
        const int above = way.empty() ? dirFd : current.get();
        // AT_REMOVEDIR removes only an empty folder, so an entry added meanwhile makes this fail
        // and the error is thrown.
        if (::unlinkat(above, emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            throwErrno(describe("remove folder", emptied));
        }
    }
}

// Works through a queue of components while `resolved` stays free of links. For "/a/link/x" with
// link pointing to "../b", the queue becomes "..", "b", "x" at "/a", and the result is "/b/x" if
// no further links are met.
std::filesystem::path resolveSymbolicLinks(const std::filesystem::path& absolutePath) {
    const std::filesystem::path start = absolutePath.relative_path();
    std::deque<std::filesystem::path> pending(start.begin(), start.end());
    std::filesystem::path resolved = "/";
    bool missing = false;
    int links = 0;
    while (!pending.empty()) {
        const std::filesystem::path part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // Since links in `resolved` have been replaced already, its textual parent is the real
            // one; the parent of "/" is "/".
            resolved = resolved.parent_path();
            continue;
        }
        std::filesystem::path next = resolved / part;
        if (missing) {
            resolved = std::move(next);
            continue;
        }
        struct stat info {};
        if (::lstat(next.c_str(), &info) != 0) {
            // ENOTDIR means that a component above is not a folder, so nothing can exist at this
            // path either.
            if (errno != ENOENT && errno != ENOTDIR) {
                throwErrno(describe("stat", next.native()));
            }
            missing = true;
            resolved = std::move(next);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            resolved = std::move(next);
            continue;
        }
        // Ends cycles such as two links that point to each other: the 41st link throws.
        if (++links > 40) {
            throwErrno(ELOOP, describe("resolve", absolutePath.native()));
        }
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(next, error);
        if (error) {
            throw std::system_error(error, describe("read link", next.native()));
        }
        // A relative target goes on from `resolved`, which is still the folder holding the link.
        if (target.is_absolute()) {
            resolved = "/";
        }
        const std::filesystem::path relative = target.relative_path();
        // The target goes in front of what is left, so links inside it are resolved as well.
        pending.insert(pending.begin(), relative.begin(), relative.end());
    }
    return resolved;
}

std::optional<std::int64_t> availableBytesOnVolume(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // f_bavail counts blocks of f_frsize bytes, so 1000 blocks of 4096 make 4096000; f_bsize is
    // used when f_frsize is zero.
    const unsigned long long unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    unsigned long long bytes = 0;
    // A product too large for the result type becomes its maximum instead of wrapping to a small
    // or negative figure.
    if (__builtin_mul_overflow(static_cast<unsigned long long>(info.f_bavail), unit, &bytes) ||
        bytes > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(bytes);
}

} // namespace wexi::posix
