/*
 * Makes random UUIDs from kernel bytes and writes them as upper-case hexadecimal. Both text forms
 * share one formatter, and a generated identifier is a prefix plus the form without hyphens. The
 * matching check looks at length, prefix and digits, not at the version or variant bits.
 */
#include "Platform/Base/UUID.hpp"

#include <cerrno>
#include <cstddef>
#include <system_error>

#include <sys/random.h>

namespace wexi {

UUID UUID::random() {
    Bytes bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // May return fewer bytes than asked: after 10 of 16, the next call asks for the remaining
        // 6 behind them.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    // Keeps the low four bits and replaces the high four, so 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    return UUID(bytes);
}

namespace {

std::string upperHex(const UUID::Bytes& bytes, bool hyphens) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes group the digits 8-4-4-4-12.
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10))
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

} // namespace

std::string UUID::uuidString() const {
    return upperHex(bytes_, true);
}

std::string UUID::hexDigits() const {
    return upperHex(bytes_, false);
}

std::string generatedIdentifier(std::string_view prefix) {
    return std::string(prefix) + UUID::random().hexDigits();
}

bool isGeneratedIdentifier(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() != prefix.size() + 32 || !text.starts_with(prefix)) {
        return false;
    }
    for (const char digit : text.substr(prefix.size())) {
        if (!((digit >= '0' && digit <= '9') || (digit >= 'A' && digit <= 'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace wexi
