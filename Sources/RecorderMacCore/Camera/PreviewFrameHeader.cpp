/*
 * Writes a preview picture's header field by field at fixed offsets, and turns a frame's media
 * time into the microsecond count that encode takes as an argument.
 */
#include "RecorderMacCore/Camera/PreviewFrameHeader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wexi {

namespace {

template <class Value>
void putLittleEndian(PreviewFrameHeader::Bytes& bytes, std::size_t offset, Value value) {
    // Shifting puts the lowest byte first whatever the machine's byte order: the 16-bit header
    // size 40 at offset 6 becomes the bytes 40, 0.
    for (std::size_t index = 0; index < sizeof(Value); ++index) {
        bytes[offset + index] = static_cast<std::uint8_t>(value >> (8 * index));
    }
}

} // namespace

PreviewFrameHeader::Bytes PreviewFrameHeader::encode(std::int64_t width, std::int64_t height,
                                                     std::int64_t yStride, std::int64_t uvStride,
                                                     std::uint64_t timestampMicros,
                                                     std::uint32_t sequence) {
    Bytes bytes{};
    putLittleEndian(bytes, 0, magic);
    putLittleEndian(bytes, 4, version);
    putLittleEndian(bytes, 6, static_cast<std::uint16_t>(size));
    putLittleEndian(bytes, 8, static_cast<std::uint32_t>(width));
    putLittleEndian(bytes, 12, static_cast<std::uint32_t>(height));
    putLittleEndian(bytes, 16, static_cast<std::uint32_t>(yStride));
    putLittleEndian(bytes, 20, static_cast<std::uint32_t>(uvStride));
    putLittleEndian(bytes, 24, timestampMicros);
    putLittleEndian(bytes, 32, sequence);
    // The cast sets how many bytes are written: an uncast 64-bit length would fill offsets 36 to
    // 43, past the 40-byte array.
    putLittleEndian(bytes, 36,
                    static_cast<std::uint32_t>(payloadLength(height, yStride, uvStride)));
    return bytes;
}

std::uint64_t PreviewFrameHeader::timestampMicros(MediaTime presentationTime) {
    if (!presentationTime.isNumeric()) {
        return 0;
    }
    const double micros = std::max(presentationTime.toSeconds(), 0.0) * 1'000'000.0;
    // Beyond 2^64 microseconds (half a million years) the clock is broken; keep the top.
    constexpr double top = 18446744073709549568.0;
    // The negated test also catches NaN, which std::max above lets through. Converting a double
    // outside the integer's range is undefined, so such values must not reach the cast.
    if (!(micros < top)) {
        return std::isnan(micros) ? 0 : std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(micros);
}

} // namespace wexi
