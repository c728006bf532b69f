#pragma once

#include "RecorderMacCore/Camera/CameraFormatDescriptor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wexi {

// The identifiers under which the host knows cameras and their formats. They must come out the
// same on every run for the same camera and format, since the host sends them back later.
class CameraFormatIdentity {
public:
    // Four-character codes of the pixel formats that have a name of their own.
    static constexpr std::uint32_t subtype420f = 0x34323066; // '420f', bi-planar 4:2:0 full range
    static constexpr std::uint32_t subtype420v = 0x34323076; // '420v', bi-planar 4:2:0 video range
    static constexpr std::uint32_t subtypeBGRA = 0x42475241; // 'BGRA'
    static constexpr std::uint32_t subtypeJPEG = 0x6A706567; // 'jpeg'
    static constexpr std::uint32_t subtypeOpenDMLJPEG = 0x646D6231; // 'dmb1', motion JPEG
    static constexpr std::uint32_t subtypeYUVS = 0x79757673; // 'yuvs', packed 4:2:2 Y0 Cb Y1 Cr

    // The four characters as one code, the first in the most significant byte.
    static constexpr std::uint32_t code(char a, char b, char c, char d) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(d));
    }

    // "camera:" and the 64-bit FNV-1a hash of the unique id's UTF-8 bytes in 16 lower-case
    // hexadecimal digits.
    static std::string sourceId(std::string_view uniqueID);

    // "fmt-<index>-<width>x<height>-<fourCC>", for example "fmt-3-1920x1080-420v".
    static std::string formatId(const CameraFormatDescriptor& descriptor);

    // The code's four characters when each is an ASCII letter or digit, else the hexadecimal
    // digits of its low 16 bits ("0020" for 32), so that the text is always four safe
    // characters.
    static std::string fourCC(std::uint32_t code);

    // The short name the host shows: "420f", "420v", "bgra", "mjpeg", "yuy2" or "other".
    static std::string pixelFormat(std::uint32_t subtype);

    struct ParsedFormatId {
        std::int64_t index = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;
        friend bool operator==(const ParsedFormatId&, const ParsedFormatId&) = default;
    };

    // Reads a format identifier back; nothing when it is not well formed. Whether the triple
    // names a real format is for the caller to check: the last piece is not compared with
    // anything.
    static std::optional<ParsedFormatId> parse(std::string_view formatId);
};

} // namespace wexi
