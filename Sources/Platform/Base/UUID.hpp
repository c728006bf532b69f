#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace wexi {

// A random (version 4) UUID in the two upper-case text forms the recorder writes: the canonical
// 36-character form with hyphens (side-file names) and the 32 hexadecimal digits without them
// (session, preview and source identifiers).
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // Draws 122 random bits from the kernel's generator; throws std::system_error when the
    // kernel cannot provide them.
    static UUID random();

    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    const Bytes& bytes() const { return bytes_; }

    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    std::string uuidString() const;
    // "E621E1F8C36C495A93FC0C247A3E6E5F"
    std::string hexDigits() const;

    friend bool operator==(const UUID&, const UUID&) = default;

private:
    Bytes bytes_;
};

// A generated identifier: the prefix ("session_", "preview_", "source_display_" and the like)
// followed by the 32 hexadecimal digits of a random UUID.
std::string generatedIdentifier(std::string_view prefix);
// Whether `text` has the form generatedIdentifier(prefix) gives: the prefix and 32 upper-case
// hexadecimal digits.
bool isGeneratedIdentifier(std::string_view text, std::string_view prefix) noexcept;

} // namespace wexi
