// Preloaded into FinalizationSessionTool by a test: writes every fsync, rename and delete the
// process makes, in order, to the file WEXI_FILE_TRACE names, so that the test can check what
// reaches the disk before what.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string pathOfDescriptor(int fd) {
    if (fd == AT_FDCWD) {
        char buffer[PATH_MAX];
        return getcwd(buffer, sizeof buffer) ? buffer : "?";
    }
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : "?";
}

// An absolute name ignores dirFd, as in the system calls. With /tmp/s as working directory,
// AT_FDCWD and "a.part" give "/tmp/s/a.part"; dots and symbolic links in the name stay unresolved.
std::string pathAt(int dirFd, const char* name) {
    if (name[0] == '/')
        return name;
    return pathOfDescriptor(dirFd) + "/" + name;
}

void record(const std::string& line) {
    const char* trace = std::getenv("WEXI_FILE_TRACE");
    if (!trace)
        return;
    // Tracing must not disturb the errno the program sees, so the value is put back after the file
    // calls below.
    const int saved = errno;
    // Opened and closed for each event, with O_APPEND placing each write at the file's current
    // end.
    const int fd = open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
        close(fd);
    }
    errno = saved;
}

template <typename Function>
Function next(const char* name) {
    // RTLD_NEXT finds the definition after this library in the search order; calling the name
    // directly would re-enter the wrapper.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    // Recorded before the real call, so a line means an attempt, whether or not it succeeds.
    record("fsync " + pathOfDescriptor(fd));
    return real(fd);
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    record("rename " + pathAt(AT_FDCWD, from) + " -> " + pathAt(AT_FDCWD, to));
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    // Uses the same word as rename, so a reader of the trace sees one format for both.
    record("rename " + pathAt(fromDir, from) + " -> " + pathAt(toDir, to));
    return real(fromDir, from, toDir, to);
}

int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    record("delete " + pathAt(AT_FDCWD, path));
    return real(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    // The flags are not recorded, so removing a directory with AT_REMOVEDIR also reads as
    // "delete".
    record("delete " + pathAt(dirFd, path));
    return real(dirFd, path, flags);
}

int remove(const char* path) {
    static const auto real = next<int (*)(const char*)>("remove");
    record("delete " + pathAt(AT_FDCWD, path));
    return real(path);
}

} // extern "C"
