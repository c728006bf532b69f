#pragma once

#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Media/FFmpegHandles.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace wexi {

// Opens path for reading only when it is a regular file: a FIFO, device or socket fails at once
// (FFmpegError with AVERROR(EINVAL)) instead of blocking the open until a writer comes. Links
// are followed; the caller has checked where they lead. Returns the descriptor and the size.
struct RegularFileForReading {
    posix::UniqueFd descriptor;
    std::int64_t size = 0;
};
RegularFileForReading openRegularFileForReading(const std::filesystem::path& path);

// Reads up to count bytes at offset, going on after interrupted and short reads; fewer only at
// the end of the file. Throws std::system_error.
std::size_t readAt(int fd, std::int64_t offset, std::uint8_t* bytes, std::size_t count);

// A media file opened for FFmpeg through a descriptor of our own (see above), so that nothing
// in a session folder can make an open wait. What FFmpeg reads may differ from the bytes on disk
// by a view: a few bytes replaced and bytes appended after the end, which lets a file whose
// writer never finished it be read for what it holds. Not thread-safe.
class MediaInputFile {
public:
    struct Patch {
        std::int64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct View {
        std::vector<Patch> patches;
        std::vector<std::uint8_t> appended;
    };

    // Opens the file and its container. Throws FFmpegError.
    explicit MediaInputFile(const std::filesystem::path& path, View view = {});
    ~MediaInputFile();
    MediaInputFile(const MediaInputFile&) = delete;
    MediaInputFile& operator=(const MediaInputFile&) = delete;

    AVFormatContext& context() { return *input_; }
    const AVFormatContext& context() const { return *input_; }
    AVFormatContext* operator->() { return input_.get(); }
    const AVFormatContext* operator->() const { return input_.get(); }
    // The size of the file on disk when it was opened.
    std::int64_t fileSize() const { return fileSize_; }

private:
    static int readPacket(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
    std::int64_t viewSize() const;

    struct IOContextDeleter {
        void operator()(AVIOContext* context) const;
    };

    posix::UniqueFd fd_;
    std::int64_t fileSize_ = 0;
    View view_;
    std::int64_t position_ = 0;
    // Declared in this order so that the container closes before the I/O it reads through.
    std::unique_ptr<AVIOContext, IOContextDeleter> io_;
    InputFormatContextHandle input_;
};

} // namespace wexi
