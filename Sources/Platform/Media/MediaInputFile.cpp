/*
 * Lets FFmpeg demux a file as if it had been edited, without writing to it: bytes from
 * view_.appended follow the file's own, and view_.patches replace bytes in place. The constructor
 * opens the file and hands FFmpeg two callbacks, readPacket() and seek(), which share position_,
 * an offset into that edited view. The file's size is taken once, at opening, and later growth is
 * not seen.
 */
#include "Platform/Media/MediaInputFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {

namespace {

constexpr int ioBufferSize = 64 * 1024;

} // namespace

RegularFileForReading openRegularFileForReading(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        throw FFmpegError("open " + path.string(), AVERROR(errno));
    // The open descriptor is examined, not the path, so the file checked is the one that will be
    // read even if the path is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw FFmpegError("stat " + path.string(), AVERROR(errno));
    if (!S_ISREG(info.st_mode))
        throw FFmpegError("open " + path.string() + " (not a regular file)", AVERROR(EINVAL));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return {std::move(fd), static_cast<std::int64_t>(info.st_size)};
}

// A single pread may return less than asked, so this loops until count bytes are in or the file
// ends; a short result therefore means end of file. Asking for 100 bytes at offset 950 of a
// 1000-byte file returns 50. The descriptor's own offset stays untouched.
std::size_t readAt(int fd, std::int64_t offset, std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, bytes + done, count - done, offset + std::int64_t(done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The buffer is freed through the context because FFmpeg may have replaced the one it was given,
// and avio_context_free() leaves it to the caller.
void MediaInputFile::IOContextDeleter::operator()(AVIOContext* context) const {
    av_freep(&context->buffer);
    avio_context_free(&context);
}

MediaInputFile::MediaInputFile(const std::filesystem::path& path, View view)
    : view_(std::move(view)) {
    RegularFileForReading file = openRegularFileForReading(path);
    fd_ = std::move(file.descriptor);
    fileSize_ = file.size;

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferSize));
    if (!buffer)
        throw FFmpegError("open " + path.string(), AVERROR(ENOMEM));
    // FFmpeg keeps this pointer for the callbacks, so the object must stay at its address while
    // io_ is in use. Once the context exists it holds the buffer; until then the buffer must be
    // freed by hand.
    io_.reset(avio_alloc_context(buffer, ioBufferSize, 0, this, &MediaInputFile::readPacket,
                                 nullptr, &MediaInputFile::seek));
    if (!io_) {
        av_free(buffer);
        throw FFmpegError("open " + path.string(), AVERROR(ENOMEM));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        throw FFmpegError("open " + path.string(), AVERROR(ENOMEM));
    raw->pb = io_.get();
    // Marks io_ as ours, so that closing the input does not close it too.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name still helps FFmpeg tell the container apart; the bytes come from our descriptor.
    // On failure FFmpeg frees the context itself.
    checkFFmpeg(avformat_open_input(&raw, path.c_str(), nullptr, nullptr),
                ("open " + path.string()).c_str());
    input_.reset(raw);
}

MediaInputFile::~MediaInputFile() = default;

// Patches replace bytes and add none, so only the appended ones lengthen the view.
std::int64_t MediaInputFile::viewSize() const {
    return fileSize_ + static_cast<std::int64_t>(view_.appended.size());
}

int MediaInputFile::readPacket(void* opaque, std::uint8_t* buffer, int size) {
    auto& self = *static_cast<MediaInputFile*>(opaque);
    const std::int64_t end = self.viewSize();
    if (self.position_ >= end || size <= 0)
        return AVERROR_EOF;
    const auto wanted =
        static_cast<std::size_t>(std::min<std::int64_t>(size, end - self.position_));
    std::size_t given = 0;
    try {
        if (self.position_ < self.fileSize_) {
            const auto fromFile = static_cast<std::size_t>(std::min<std::int64_t>(
                static_cast<std::int64_t>(wanted), self.fileSize_ - self.position_));
            given = readAt(self.fd_.get(), self.position_, buffer, fromFile);
            // A file that shrank since it was opened ends where its bytes end.
            if (given < fromFile) {
                self.position_ += static_cast<std::int64_t>(given);
                return given > 0 ? static_cast<int>(given) : AVERROR_EOF;
            }
        }
    } catch (const std::system_error& error) {
        // An exception must not pass through FFmpeg's C code, so it is returned as an error code.
        return AVERROR(error.code().value());
    }
    // The rest lies past the file's end. With a 1000-byte file, a read of 32 at position 990 takes
    // 10 bytes from the file and 22 from the start of appended; one at 1010 starts 10 bytes into
    // appended.
    if (given < wanted) {
        const std::int64_t into =
            self.position_ + static_cast<std::int64_t>(given) - self.fileSize_;
        std::memcpy(buffer + given, self.view_.appended.data() + into, wanted - given);
        given = wanted;
    }
    // Each patch is clipped to the range just read. A patch of 8 bytes at offset 100, met by a
    // read starting at 104, supplies its last 4 bytes to the start of the buffer. Where patches
    // overlap, the later one in the list wins.
    for (const Patch& patch : self.view_.patches) {
        const std::int64_t from = std::max(patch.offset, self.position_);
        const std::int64_t to =
            std::min(patch.offset + static_cast<std::int64_t>(patch.bytes.size()),
                     self.position_ + static_cast<std::int64_t>(given));
        if (from < to)
            std::memcpy(buffer + (from - self.position_),
                        patch.bytes.data() + (from - patch.offset),
                        static_cast<std::size_t>(to - from));
    }
    self.position_ += static_cast<std::int64_t>(given);
    return static_cast<int>(given);
}

// Only position_ moves here. AVSEEK_SIZE asks for the size and moves nothing. A target past the
// end is accepted, and the next read reports end of file.
std::int64_t MediaInputFile::seek(void* opaque, std::int64_t offset, int whence) {
    auto& self = *static_cast<MediaInputFile*>(opaque);
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return self.viewSize();
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = self.position_ + offset;
        break;
    case SEEK_END:
        target = self.viewSize() + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (target < 0)
        return AVERROR(EINVAL);
    self.position_ = target;
    return target;
}

} // namespace wexi
