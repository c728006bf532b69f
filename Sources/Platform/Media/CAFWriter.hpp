#pragma once

#include "Platform/Base/PosixFiles.hpp"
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
//
// The packet table can only follow the data, so while the file grows each packet's size also goes
// to a journal beside it (the file's name plus ".packets"). Packets and their sizes are handed to
// the file system with the first packet that carries sound, then for every quarter second of
// audio and whenever the owner asks, and synced for every four seconds, so that a process that
// is killed loses at most the last quarter second and a power cut at most the last five;
// recoverUnfinished() then makes a whole file of the packets that reached the disk whole.
// finish() removes the journal. Not thread-safe.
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
    // primingFrames: the encoder's delay before the first real frame, which a recovered file's
    // packet table states.
    CAFWriter(const std::filesystem::path& path, const Description& description,
              std::span<const std::uint8_t> magicCookie, std::int32_t primingFrames = 0);
    ~CAFWriter();
    CAFWriter(const CAFWriter&) = delete;
    CAFWriter& operator=(const CAFWriter&) = delete;

    // Throws std::system_error.
    void writePacket(std::span<const std::uint8_t> packet);
    // Writes the packet table and the data size, and closes the file. Throws std::system_error.
    void finish(std::int64_t validFrames, std::int32_t primingFrames);
    // Closes the file as it stands; its journal stays for recoverUnfinished().
    void abandon();
    // Packets written so far reach the file system, their sizes the journal; with sync, the
    // disk. Throws std::system_error.
    void handOff(bool sync = false);

    // The journal of packet sizes kept beside a file while it is written.
    static std::filesystem::path journalPath(const std::filesystem::path& path);
    // Turns a file whose writer never finished it (the process ended) into a whole one from its
    // journal: the packets that lie whole in both are kept, the rest is cut off, the packet table
    // and the data size are written and the journal is removed. Nothing happens without a
    // journal; a file that was finished only loses its journal. True when the file was rebuilt.
    // Safe to repeat after an interruption. Throws std::system_error when the file cannot be
    // rewritten.
    static bool recoverUnfinished(const std::filesystem::path& path);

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
    posix::UniqueFd journal_;
    // Packets whose sizes the journal does not hold yet, and the frames since the last hand-off
    // and the last sync.
    std::size_t journaledPackets_ = 0;
    std::int64_t framesSinceHandOff_ = 0;
    std::int64_t framesSinceSync_ = 0;
    std::int64_t framesPerSecond_ = 0;
    std::int64_t primingFrames_ = 0;
};

} // namespace wexi
