#pragma once

#include "Platform/Base/MediaTime.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace wexi {

// The fixed header in front of every picture on the host's preview socket, all fields unsigned
// and little-endian:
//
//   0  magic 0x57435046 ("FPCW" on the wire)    24  timestampMicros (8 bytes)
//   4  version 1 (2 bytes)                       32  sequence
//   6  header length 40 (2 bytes)                36  payload length
//   8  width    12  height    16  yStride    20  uvStride
//
// The payload that follows is the NV12 luma plane (height rows of yStride bytes) and then the
// interleaved chroma plane ((uvStride x height) / 2 bytes).
class PreviewFrameHeader {
public:
    static constexpr std::size_t size = 40;
    static constexpr std::uint32_t magic = 0x57435046;
    static constexpr std::uint16_t version = 1;

    using Bytes = std::array<std::uint8_t, size>;

    // The caller keeps every size, and the payload length made from them, within 32 bits.
    static Bytes encode(std::int64_t width, std::int64_t height, std::int64_t yStride,
                        std::int64_t uvStride, std::uint64_t timestampMicros,
                        std::uint32_t sequence);

    static constexpr std::int64_t payloadLength(std::int64_t height, std::int64_t yStride,
                                                std::int64_t uvStride) {
        return yStride * height + (uvStride * height) / 2;
    }

    // A frame's presentation time in whole microseconds: negative times count as 0, times that
    // are not a number (invalid, infinite) as 0.
    static std::uint64_t timestampMicros(MediaTime presentationTime);
};

} // namespace wexi
