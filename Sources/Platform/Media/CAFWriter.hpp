#pragma once

#include "Platform/Media/CAFFileLayout.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace wexi {

// Writes a Core Audio Format file of variable-size packets with a constant number of frames each
// (AAC): header, desc, kuki (magic cookie), data while writing, then pakt at finish, when the
// data chunk's size is filled in. FFmpeg 5.1's CAF muxer refuses AAC, hence our own.
// Not thread-safe.
class CAFWriter {
public:
    struct Description {
        double sampleRate = 0;
        std::uint32_t formatID = 0x61616320; // 'aac '
        std::uint32_t formatFlags = 2;       // MPEG-4 AAC-LC object type
        std::uint32_t framesPerPacket = 1024;
        std::uint32_t channelsPerFrame = 0;
    };

    // What the packet table tells a reader about the decoded length.
    using PacketTable = CAFFileLayout::PacketTable;

    // Creates (or truncates) the file, never through a symbolic link, and writes everything up
    // to the start of the audio data. Throws std::system_error.
    CAFWriter(const std::filesystem::path& path, const Description& description,
              std::span<const std::uint8_t> magicCookie);
    ~CAFWriter();
    CAFWriter(const CAFWriter&) = delete;
    CAFWriter& operator=(const CAFWriter&) = delete;

    // Throws std::system_error.
    void writePacket(std::span<const std::uint8_t> packet);
    // Writes the packet table and the data size, and closes the file. Throws std::system_error.
    void finish(std::int64_t validFrames, std::int32_t primingFrames);
    // Closes the file as it stands.
    void abandon();

    std::int64_t packetCount() const { return static_cast<std::int64_t>(packetSizes_.size()); }

    // The MPEG-4 elementary stream descriptor (with version and flags in front) that CAF keeps
    // as the magic cookie of AAC, around the encoder's AudioSpecificConfig.
    static std::vector<std::uint8_t>
    aacMagicCookie(std::span<const std::uint8_t> audioSpecificConfig, std::uint32_t averageBitRate);
    // The packet table of a finished file, or nothing when it has none or cannot be read.
    static std::optional<PacketTable> readPacketTable(const std::filesystem::path& path);
    // A whole "pakt" chunk: the table's counts, then each packet's size.
    static std::vector<std::uint8_t> packetTableChunk(const PacketTable& table,
                                                      std::span<const std::uint32_t> packetSizes);

private:
    void write(std::span<const std::uint8_t> bytes);

    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::filesystem::path path_;
    std::uint32_t framesPerPacket_ = 0;
    long dataSizeOffset_ = 0;
    std::int64_t dataBytes_ = 0;
    std::vector<std::uint32_t> packetSizes_;
};

} // namespace wexi
