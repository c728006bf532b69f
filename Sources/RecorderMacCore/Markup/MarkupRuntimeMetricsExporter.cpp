#include "RecorderMacCore/Markup/MarkupRuntimeMetricsExporter.hpp"

#include "Platform/Base/Log.hpp"
#include "Platform/Base/PosixFiles.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

MarkupRuntimeMetricsExporter::MarkupRuntimeMetricsExporter(std::optional<std::string> directoryPath,
                                                           WriteLine writeLine)
    : directoryPath_(std::move(directoryPath)), writeLine_(std::move(writeLine)) {}

MarkupRuntimeMetricsExporter MarkupRuntimeMetricsExporter::fromEnvironment() {
    const char* value = std::getenv(std::string(directoryEnvironmentVariable).c_str());
    return MarkupRuntimeMetricsExporter(value != nullptr ? std::optional<std::string>(value)
                                                         : std::nullopt);
}

void MarkupRuntimeMetricsExporter::exportSnapshot(
    const MarkupRuntimeMetricsSnapshot& snapshot) const {
    if (!directoryPath_ || directoryPath_->empty()) {
        return;
    }
    std::filesystem::path file;
    try {
        std::string line = snapshot.jsonObject().dump();
        line.push_back('\n');
        file = std::filesystem::absolute(*directoryPath_) / fileName;
        writeLine_(file, line);
    } catch (const std::exception& error) {
        logLine(LogPrefix::captureController,
                "markup metrics not written to " + file.native() + ": " + error.what());
    } catch (...) {
        logLine(LogPrefix::captureController, "markup metrics not written to " + file.native());
    }
}

void MarkupRuntimeMetricsExporter::appendLine(const std::filesystem::path& fileURL,
                                              std::string_view data) {
    posix::makeDirectories(fileURL.parent_path(), 0755);

    const posix::UniqueFd file(
        ::open(fileURL.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file) {
        throwErrno("open " + fileURL.native());
    }
    // Other recorders may append to the same file at this moment. The lock makes each line one
    // uninterrupted write at the end of the file, and lets a failed write be cut off again
    // before anyone appends behind it. It is released when the file is closed.
    while (::flock(file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throwErrno("lock " + fileURL.native());
        }
    }
    struct stat before {};
    if (::fstat(file.get(), &before) != 0) {
        throwErrno("stat " + fileURL.native());
    }
    try {
        posix::writeAll(file.get(), data, fileURL.native());
    } catch (...) {
        // A line cut short would run into the next recording's line.
        if (::ftruncate(file.get(), before.st_size) != 0) {
            logLine(LogPrefix::captureController,
                    "markup metrics: a partial line is left in " + fileURL.native());
        }
        throw;
    }
}

} // namespace wexi
