#include "Platform/Media/CAFWriter.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {

namespace {

class ByteWriter {
public:
    void u8(std::uint8_t value) { bytes.push_back(value); }
    void u16(std::uint16_t value) { big(value, 2); }
    void u24(std::uint32_t value) { big(value, 3); }
    void u32(std::uint32_t value) { big(value, 4); }
    void u64(std::uint64_t value) { big(value, 8); }
    void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }
    void tag(const char (&name)[5]) { append({reinterpret_cast<const std::uint8_t*>(name), 4}); }
    void append(std::span<const std::uint8_t> more) {
        // resize and copy rather than insert: GCC 12 misreads insert's bounds under sanitizers.
        const std::size_t old = bytes.size();
        bytes.resize(old + more.size());
        if (!more.empty())
            std::memcpy(bytes.data() + old, more.data(), more.size());
    }
    // MPEG-4 descriptor lengths and CAF packet sizes: 7 bits a byte, high bit for "more".
    void variableLength(std::uint64_t value, int minimumBytes = 1) {
        int count = 1;
        while (count < 10 && (value >> (7 * count)) != 0)
            ++count;
        count = std::max(count, minimumBytes);
        for (int i = count - 1; i >= 0; --i) {
            const auto part = static_cast<std::uint8_t>((value >> (7 * i)) & 0x7f);
            u8(i > 0 ? static_cast<std::uint8_t>(part | 0x80) : part);
        }
    }

    std::vector<std::uint8_t> bytes;

private:
    void big(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            u8(static_cast<std::uint8_t>(value >> (8 * i)));
    }
};

std::vector<std::uint8_t> descriptor(std::uint8_t tag, std::span<const std::uint8_t> body) {
    ByteWriter out;
    out.u8(tag);
    out.variableLength(body.size(), 4);
    out.append(body);
    return out.bytes;
}

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The journal: "CAFJ", the encoder's priming (32 bits), then each packet's size (32 bits), all
// big-endian.
constexpr char journalMagic[5] = "CAFJ";
constexpr std::size_t journalHeaderSize = 8;
// Packets reach the file system four times a second, the disk every four seconds.
constexpr int handOffsPerSecond = 4;
constexpr int syncSeconds = 4;

void writeAllAt(int fd, std::int64_t offset, std::span<const std::uint8_t> bytes,
                const std::string& what) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                       offset + static_cast<std::int64_t>(done));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(what);
        }
        done += static_cast<std::size_t>(wrote);
    }
}

} // namespace

CAFWriter::CAFWriter(const std::filesystem::path& path, const Description& description,
                     std::span<const std::uint8_t> magicCookie, std::int32_t primingFrames)
    : path_(path), framesPerPacket_(description.framesPerPacket),
      framesPerSecond_(static_cast<std::int64_t>(description.sampleRate)),
      primingFrames_(std::max<std::int32_t>(primingFrames, 0)) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throwErrno("create " + path.string());
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "open " + path.string());
    }

    ByteWriter out;
    out.tag("caff");
    out.u16(1); // version
    out.u16(0); // flags
    out.tag("desc");
    out.u64(32);
    out.f64(description.sampleRate);
    out.u32(description.formatID);
    out.u32(description.formatFlags);
    out.u32(0); // bytes per packet: variable
    out.u32(description.framesPerPacket);
    out.u32(description.channelsPerFrame);
    out.u32(0); // bits per channel: compressed
    if (!magicCookie.empty()) {
        out.tag("kuki");
        out.u64(magicCookie.size());
        out.append(magicCookie);
    }
    out.tag("data");
    dataSizeOffset_ = static_cast<long>(out.bytes.size());
    // Unknown size until finish: a reader of an unfinished file sees data to its end.
    out.u64(~std::uint64_t{0});
    out.u32(0); // edit count
    write(out.bytes);

    const std::filesystem::path journal = journalPath(path);
    journal_ = posix::UniqueFd(
        ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!journal_)
        throwErrno("create " + journal.string());
    ByteWriter header;
    header.append({reinterpret_cast<const std::uint8_t*>(journalMagic), 4});
    header.u32(static_cast<std::uint32_t>(std::max<std::int32_t>(primingFrames, 0)));
    posix::writeAll(journal_.get(),
                    {reinterpret_cast<const char*>(header.bytes.data()), header.bytes.size()},
                    journal.string());
    // The header, and the file's own, before any packet: a journal always names its file.
    handOff(true);
}

CAFWriter::~CAFWriter() = default;

void CAFWriter::write(std::span<const std::uint8_t> bytes) {
    if (!file_)
        throw std::system_error(EBADF, std::generic_category(), "write " + path_.string());
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
        throwErrno("write " + path_.string());
    }
}

void CAFWriter::writePacket(std::span<const std::uint8_t> packet) {
    write(packet);
    dataBytes_ += static_cast<std::int64_t>(packet.size());
    packetSizes_.push_back(static_cast<std::uint32_t>(packet.size()));
    framesSinceHandOff_ += framesPerPacket_;
    framesSinceSync_ += framesPerPacket_;
    // The first packet that carries sound beyond the encoder's priming goes at once, so that the
    // file holds sound from its start.
    const std::int64_t framesBefore = packetCount() * framesPerPacket_ - framesPerPacket_;
    const bool firstSound =
        framesBefore <= primingFrames_ && framesBefore + framesPerPacket_ > primingFrames_;
    if (firstSound ||
        (framesPerSecond_ > 0 && framesSinceHandOff_ * handOffsPerSecond >= framesPerSecond_))
        handOff(framesSinceSync_ >= syncSeconds * framesPerSecond_);
}

void CAFWriter::handOff(bool sync) {
    if (!file_)
        return; // finished or abandoned: nothing is held
    // The packets first: a size in the journal always follows its packet to the disk.
    if (std::fflush(file_.get()) != 0)
        throwErrno("write " + path_.string());
    if (sync && ::fdatasync(::fileno(file_.get())) != 0)
        throwErrno("sync " + path_.string());
    ByteWriter sizes;
    for (; journaledPackets_ < packetSizes_.size(); ++journaledPackets_)
        sizes.u32(packetSizes_[journaledPackets_]);
    const std::string journal = journalPath(path_).string();
    posix::writeAll(journal_.get(),
                    {reinterpret_cast<const char*>(sizes.bytes.data()), sizes.bytes.size()},
                    journal);
    if (sync && ::fdatasync(journal_.get()) != 0)
        throwErrno("sync " + journal);
    framesSinceHandOff_ = 0;
    if (sync)
        framesSinceSync_ = 0;
}

void CAFWriter::finish(std::int64_t validFrames, std::int32_t primingFrames) {
    const std::int64_t total = packetCount() * framesPerPacket_;
    const auto remainder =
        static_cast<std::int32_t>(std::max<std::int64_t>(0, total - primingFrames - validFrames));
    write(packetTableChunk({packetCount(), validFrames, primingFrames, remainder}, packetSizes_));

    ByteWriter dataSize;
    dataSize.u64(static_cast<std::uint64_t>(dataBytes_ + 4));
    if (std::fseek(file_.get(), dataSizeOffset_, SEEK_SET) != 0)
        throwErrno("seek " + path_.string());
    write(dataSize.bytes);
    if (std::fflush(file_.get()) != 0)
        throwErrno("write " + path_.string());
    if (::fsync(::fileno(file_.get())) != 0)
        throwErrno("sync " + path_.string());
    std::FILE* file = file_.release();
    if (std::fclose(file) != 0)
        throwErrno("close " + path_.string());
    journal_ = posix::UniqueFd();
    std::error_code ignored;
    std::filesystem::remove(journalPath(path_), ignored);
}

void CAFWriter::abandon() {
    file_.reset();
    journal_ = posix::UniqueFd();
}

std::filesystem::path CAFWriter::journalPath(const std::filesystem::path& path) {
    std::filesystem::path journal = path;
    journal += ".packets";
    return journal;
}

bool CAFWriter::recoverUnfinished(const std::filesystem::path& path) {
    const std::filesystem::path journalFile = journalPath(path);
    std::vector<std::uint8_t> journal;
    {
        // O_NONBLOCK: a FIFO in the journal's place would otherwise hold the open for ever.
        const posix::UniqueFd fd(
            ::open(journalFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd)
            return false;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return false;
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throwErrno("read " + journalFile.string());
            if (got == 0)
                break;
            journal.insert(journal.end(), chunk, chunk + got);
        }
    }
    const std::optional<CAFFileLayout> layout = CAFFileLayout::read(path);
    std::error_code ignored;
    if (layout && layout->isWhole()) {
        // Finished, and ended before the journal went.
        std::filesystem::remove(journalFile, ignored);
        return false;
    }
    if (!layout || !layout->hasData() || journal.size() < journalHeaderSize ||
        std::memcmp(journal.data(), journalMagic, 4) != 0)
        return false;
    const auto big32 = [&](std::size_t offset) {
        return (std::uint32_t{journal[offset]} << 24) | (std::uint32_t{journal[offset + 1]} << 16) |
               (std::uint32_t{journal[offset + 2]} << 8) | std::uint32_t{journal[offset + 3]};
    };
    const auto priming = static_cast<std::int32_t>(big32(4));
    // Only packets whose every byte is in the file: a size may reach the disk before its packet
    // when the machine lost power.
    const std::int64_t available = layout->availableDataBytes();
    std::vector<std::uint32_t> sizes;
    std::int64_t dataBytes = 0;
    for (std::size_t offset = journalHeaderSize; offset + 4 <= journal.size(); offset += 4) {
        const std::uint32_t size = big32(offset);
        if (size == 0 || dataBytes + size > available)
            break;
        dataBytes += size;
        sizes.push_back(size);
    }
    if (sizes.empty() || layout->framesPerPacket == 0)
        return false;

    const posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throwErrno("open " + path.string());
    const auto packets = static_cast<std::int64_t>(sizes.size());
    const std::int64_t validFrames =
        std::max<std::int64_t>(packets * layout->framesPerPacket - priming, 0);
    const std::vector<std::uint8_t> table =
        packetTableChunk({packets, validFrames, priming, 0}, sizes);
    // The table over whatever followed the last whole packet, then the data size last: until the
    // size is written the file still reads as unfinished, and this can run again.
    const std::int64_t tableOffset = layout->dataStart + dataBytes;
    writeAllAt(fd.get(), tableOffset, table, "write " + path.string());
    if (::ftruncate(fd.get(), tableOffset + static_cast<std::int64_t>(table.size())) != 0)
        throwErrno("truncate " + path.string());
    ByteWriter dataSize;
    dataSize.u64(static_cast<std::uint64_t>(dataBytes + 4));
    writeAllAt(fd.get(), layout->dataSizeOffset, dataSize.bytes, "write " + path.string());
    if (::fsync(fd.get()) != 0)
        throwErrno("sync " + path.string());
    std::filesystem::remove(journalFile, ignored);
    return true;
}

std::vector<std::uint8_t>
CAFWriter::aacMagicCookie(std::span<const std::uint8_t> audioSpecificConfig,
                          std::uint32_t averageBitRate) {
    ByteWriter decoderConfig;
    decoderConfig.u8(0x40);               // object type: MPEG-4 audio
    decoderConfig.u8((0x05 << 2) | 0x01); // stream type: audio, upstream 0, reserved 1
    decoderConfig.u24(6144 / 8 * 2);      // decoding buffer: one AAC frame a channel, stereo
    decoderConfig.u32(averageBitRate);    // maximum bit rate
    decoderConfig.u32(averageBitRate);    // average bit rate
    decoderConfig.append(descriptor(0x05, audioSpecificConfig));

    ByteWriter elementaryStream;
    elementaryStream.u16(0); // ES id
    elementaryStream.u8(0);  // no dependencies, URL or OCR stream
    elementaryStream.append(descriptor(0x04, decoderConfig.bytes));
    const std::uint8_t syncLayer[] = {0x02}; // MP4 predefined
    elementaryStream.append(descriptor(0x06, syncLayer));

    ByteWriter cookie;
    cookie.u32(0); // version and flags, as in an esds box
    cookie.append(descriptor(0x03, elementaryStream.bytes));
    return cookie.bytes;
}

std::optional<CAFWriter::PacketTable>
CAFWriter::readPacketTable(const std::filesystem::path& path) {
    try {
        const std::optional<CAFFileLayout> layout = CAFFileLayout::read(path);
        return layout ? layout->packetTable : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::uint8_t> CAFWriter::packetTableChunk(const PacketTable& table,
                                                      std::span<const std::uint32_t> packetSizes) {
    ByteWriter body;
    body.u64(static_cast<std::uint64_t>(table.packetCount));
    body.u64(static_cast<std::uint64_t>(table.validFrames));
    body.u32(static_cast<std::uint32_t>(table.primingFrames));
    body.u32(static_cast<std::uint32_t>(table.remainderFrames));
    for (const std::uint32_t size : packetSizes)
        body.variableLength(size);
    ByteWriter chunk;
    chunk.tag("pakt");
    chunk.u64(body.bytes.size());
    chunk.append(body.bytes);
    return chunk.bytes;
}

} // namespace wexi
