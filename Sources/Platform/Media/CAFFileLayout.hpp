#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace wexi {

// Where the parts of a Core Audio Format file lie and what its header states, read without
// trusting the header to match the file: a file whose writer was stopped (data size "unknown",
// no packet table) or whose copy was cut short still yields what is there.
struct CAFFileLayout {
    static constexpr std::uint32_t formatAAC = 0x61616320;       // 'aac '
    static constexpr std::uint32_t formatLinearPCM = 0x6c70636d; // 'lpcm'
    static constexpr std::uint32_t aacLowComplexity = 2;         // formatFlags: MPEG-4 object type

    struct PacketTable {
        std::int64_t packetCount = 0;
        std::int64_t validFrames = 0;
        std::int32_t primingFrames = 0;
        std::int32_t remainderFrames = 0;
    };

    // desc
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0; // 0: packets of varying size, listed in the packet table
    std::uint32_t framesPerPacket = 0;
    std::uint32_t channelsPerFrame = 0;

    std::int64_t fileSize = 0;
    // Where the data chunk's 64-bit size is stored, and the first byte of audio after it.
    std::int64_t dataSizeOffset = -1;
    std::int64_t dataStart = -1;
    // Absent when the header says "to the end of the file", as a writer leaves it until it ends.
    std::optional<std::int64_t> statedDataBytes;
    std::optional<PacketTable> packetTable;

    bool hasData() const { return dataStart >= 0; }
    // The audio bytes the file really holds.
    std::int64_t availableDataBytes() const;
    // Every byte the header promises is there, and packets can be told apart (constant size or
    // a packet table).
    bool isWhole() const;
    // The length in frames the header states, from the first real frame (after the priming) to
    // the last; absent when the header does not say or the file is not whole.
    std::optional<std::int64_t> statedFrames() const;

    // Reads the layout of the file. Absent when it is not a CAF file; throws FFmpegError when
    // it cannot be opened or is not a regular file, std::system_error when reading fails.
    static std::optional<CAFFileLayout> read(const std::filesystem::path& path);
};

} // namespace wexi
