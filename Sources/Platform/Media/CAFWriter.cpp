#include "Platform/Media/CAFWriter.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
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

} // namespace

CAFWriter::CAFWriter(const std::filesystem::path& path, const Description& description,
                     std::span<const std::uint8_t> magicCookie)
    : path_(path), framesPerPacket_(description.framesPerPacket) {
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
}

void CAFWriter::abandon() {
    file_.reset();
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
