/*
 * Turns cameras and their formats into stable text identifiers and reads format identifiers back.
 * sourceId hashes a camera's unique id, while formatId joins index, size and the text from fourCC
 * with dashes. parse goes the other way and depends on fourCC yielding only letters and digits,
 * since a dash there would add a piece. The functions share no state, so a result depends on the
 * argument alone.
 */
#include "RecorderMacCore/Camera/CameraFormatIdentity.hpp"

#include "RecorderProtocol/GraphemeClusters.hpp"

#include <charconv>
#include <cstdio>
#include <vector>

namespace wexi {

namespace {

// Both constants go into each camera identifier, so a change to either makes the identifiers a
// host has kept match no camera.
constexpr std::uint64_t fnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnvPrime = 0x100000001b3ULL;

bool isASCIIAlphanumeric(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z');
}

// The pieces are views into text and are valid only as long as its characters are. With keepEmpty,
// "a--b" split at a dash gives three pieces, the middle one empty; without it, two.
std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        const std::string_view piece = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keepEmpty || !piece.empty()) {
            pieces.push_back(piece);
        }
        if (end == std::string_view::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

// One or more ASCII digits after at most one "+", within the signed 64-bit range.
std::optional<std::int64_t> decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a number above 9223372036854775807 as an error, so it is refused rather
    // than wrapped.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::string CameraFormatIdentity::sourceId(std::string_view uniqueID) {
    std::uint64_t hash = fnvOffsetBasis;
    for (const char byte : uniqueID) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be
        // sign-extended and flip the upper bits of the hash too.
        hash ^= static_cast<unsigned char>(byte);
        hash *= fnvPrime;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("camera:") + digits;
}

std::string CameraFormatIdentity::formatId(const CameraFormatDescriptor& descriptor) {
    return "fmt-" + std::to_string(descriptor.index) + "-" + std::to_string(descriptor.width) +
           "x" + std::to_string(descriptor.height) + "-" + fourCC(descriptor.subtype);
}

std::string CameraFormatIdentity::fourCC(std::uint32_t code) {
    std::string text;
    for (const int shift : {24, 16, 8, 0}) {
        const auto byte = static_cast<unsigned char>((code >> shift) & 0xFF);
        if (!isASCIIAlphanumeric(byte)) {
            char digits[9];
            // One unsuitable byte discards the characters gathered so far. Code 32 prints as
            // "00000020", and skipping four digits leaves "0020".
            std::snprintf(digits, sizeof digits, "%08x", code);
            return std::string(digits + 4);
        }
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

std::string CameraFormatIdentity::pixelFormat(std::uint32_t subtype) {
    switch (subtype) {
    case subtype420f:
        return "420f";
    case subtype420v:
        return "420v";
    case subtypeBGRA:
        return "bgra";
    case subtypeJPEG:
    case subtypeOpenDMLJPEG:
        return "mjpeg";
    case subtypeYUVS:
        return "yuy2";
    default:
        return "other";
    }
}

std::optional<CameraFormatIdentity::ParsedFormatId>
CameraFormatIdentity::parse(std::string_view formatId) {
    const auto pieces = split(formatId, '-', true);
    // Empty pieces are kept so that a doubled dash is noticed: an index of "-1" makes five pieces
    // and is refused here.
    if (pieces.size() != 4 || pieces[0] != "fmt") {
        return std::nullopt;
    }
    const auto index = decimal(pieces[1]);
    if (!index || *index < 0) {
        return std::nullopt;
    }
    const auto size = split(pieces[2], 'x', false);
    if (size.size() != 2) {
        return std::nullopt;
    }
    const auto width = decimal(size[0]);
    const auto height = decimal(size[1]);
    if (!width || !height || *width <= 0 || *height <= 0) {
        return std::nullopt;
    }
    // Four characters as a person counts them, whatever they are.
    if (!hasAtMostGraphemeClusters(pieces[3], 4) || hasAtMostGraphemeClusters(pieces[3], 3)) {
        return std::nullopt;
    }
    return ParsedFormatId{*index, *width, *height};
}

} // namespace wexi
