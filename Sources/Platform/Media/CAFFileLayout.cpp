/*
 * Walks a CAF file's chunks in order, keeping the stream description, the place and stated size of
 * the audio, and the packet table's counts, then answers questions about them against the real
 * file size. read() fills the layout and stops at the first chunk that is unfinished or runs past
 * the end, returning what it has gathered so far. The const queries do no I/O, and statedFrames()
 * relies on isWhole() having passed before it does any arithmetic.
 */
#include "Platform/Media/CAFFileLayout.hpp"

#include "Platform/Media/MediaInputFile.hpp"

#include <bit>
#include <cstring>

namespace wexi {

namespace {

// Each step shifts the earlier bytes up, so 01 02 gives 258. A count above 8 would push the first
// bytes out of the result.
std::uint64_t readBig(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

} // namespace

std::int64_t CAFFileLayout::availableDataBytes() const {
    if (!hasData() || fileSize <= dataStart)
        return 0;
    const std::int64_t present = fileSize - dataStart;
    // With 900 bytes present, a stated 2000 gives 900 and a stated 500 gives 500, leaving out
    // chunks after the audio.
    return statedDataBytes ? std::min(*statedDataBytes, present) : present;
}

bool CAFFileLayout::isWhole() const {
    if (!hasData() || !statedDataBytes || dataStart + *statedDataBytes > fileSize)
        return false;
    return (bytesPerPacket > 0 && framesPerPacket > 0) || packetTable.has_value();
}

std::optional<std::int64_t> CAFFileLayout::statedFrames() const {
    if (!isWhole())
        return std::nullopt;
    if (packetTable) {
        if (packetTable->validFrames > 0)
            return packetTable->validFrames;
        if (framesPerPacket == 0)
            return std::nullopt;
        // For example, 10 packets of 1024 frames less 2112 priming and 128 remainder frames give
        // 8000.
        const std::int64_t total = packetTable->packetCount * framesPerPacket -
                                   packetTable->primingFrames - packetTable->remainderFrames;
        return total > 0 ? std::optional(total) : std::nullopt;
    }
    // No table here, so isWhole() has proved both packet fields above zero and the division is
    // defined. A trailing partial packet is dropped.
    return *statedDataBytes / bytesPerPacket * framesPerPacket;
}

std::optional<CAFFileLayout> CAFFileLayout::read(const std::filesystem::path& path) {
    const RegularFileForReading file = openRegularFileForReading(path);
    const int fd = file.descriptor.get();
    std::uint8_t header[8];
    if (readAt(fd, 0, header, 8) < 8 || std::memcmp(header, "caff", 4) != 0)
        return std::nullopt;

    CAFFileLayout layout;
    layout.fileSize = file.size;
    std::int64_t offset = 8;
    std::uint8_t chunk[12];
    while (readAt(fd, offset, chunk, 12) == 12) {
        // An all-ones size becomes -1 in the cast, which the size < 0 tests below depend on.
        const auto size = static_cast<std::int64_t>(readBig(chunk + 4, 8));
        const std::int64_t body = offset + 12;
        if (std::memcmp(chunk, "desc", 4) == 0) {
            std::uint8_t desc[32];
            if (size < 32 || readAt(fd, body, desc, 32) < 32)
                return layout;
            layout.sampleRate = std::bit_cast<double>(readBig(desc, 8));
            layout.formatID = static_cast<std::uint32_t>(readBig(desc + 8, 4));
            layout.formatFlags = static_cast<std::uint32_t>(readBig(desc + 12, 4));
            layout.bytesPerPacket = static_cast<std::uint32_t>(readBig(desc + 16, 4));
            layout.framesPerPacket = static_cast<std::uint32_t>(readBig(desc + 20, 4));
            layout.channelsPerFrame = static_cast<std::uint32_t>(readBig(desc + 24, 4));
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            layout.dataSizeOffset = offset + 4;
            layout.dataStart = body + 4; // after the edit count
            // All ones: the writer had not finished; the data runs to the end of the file.
            if (size < 0)
                return layout;
            // The chunk size counts the 4-byte edit count, so 100 means 96 bytes of audio.
            layout.statedDataBytes = std::max<std::int64_t>(size - 4, 0);
        } else if (std::memcmp(chunk, "pakt", 4) == 0) {
            std::uint8_t table[24];
            if (size >= 24 && readAt(fd, body, table, 24) == 24) {
                PacketTable parsed;
                parsed.packetCount = static_cast<std::int64_t>(readBig(table, 8));
                parsed.validFrames = static_cast<std::int64_t>(readBig(table + 8, 8));
                parsed.primingFrames = static_cast<std::int32_t>(readBig(table + 16, 4));
                parsed.remainderFrames = static_cast<std::int32_t>(readBig(table + 20, 4));
                // A table cut short lists fewer packets than it counts: it is no table.
                if (body + size <= file.size)
                    layout.packetTable = parsed;
            }
        }
        // Subtracting keeps a huge size from overflowing body + size. A cut-short data chunk ends
        // the walk here with its stated size kept, which is how isWhole() sees the shortfall.
        if (size < 0 || body > file.size - size)
            break;
        offset = body + size;
    }
    return layout;
}

} // namespace wexi
