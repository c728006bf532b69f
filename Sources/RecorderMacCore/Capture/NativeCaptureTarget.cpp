/*
 * Turns a protocol capture target into a display number, with a checked rectangle for a region.
 * resolve picks the case and displayNumber strips the prefix and parses the rest; whatever does
 * not fit ends in the same invalidTarget error.
 */
#include "RecorderMacCore/Capture/NativeCaptureTarget.hpp"

#include <cmath>
#include <limits>

namespace wexi {

namespace {

// Being noreturn, it lets the callers go on without a return or break after it, as the camera case
// does.
[[noreturn]] void invalidTarget() {
    throw NativeCaptureTargetError(NativeCaptureTargetError::Kind::invalidTarget);
}

// The whole text as an unsigned 32-bit decimal number: an optional sign, then at least one
// digit. Leading zeros are accepted; a negative sign only in front of zero.
std::optional<std::uint32_t> parseDisplayNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char character : text) {
        if (character < '0' || character > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(character - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // 4294967295 passes; 4294967296 fails on its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    if (negative && value != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t displayNumber(const std::string& identifier) {
    const std::string_view text = identifier;
    if (!text.starts_with(NativeCaptureTarget::nativeDisplayPrefix)) {
        invalidTarget();
    }
    // "native-display-+07" gives 7, while the bare prefix leaves an empty text and is rejected.
    const auto number =
        parseDisplayNumber(text.substr(NativeCaptureTarget::nativeDisplayPrefix.size()));
    if (!number) {
        invalidTarget();
    }
    return *number;
}

} // namespace

std::uint32_t NativeCaptureTarget::displayID() const noexcept {
    return std::visit([](const auto& target) { return target.displayID; }, value_);
}

NativeCaptureTarget NativeCaptureTarget::resolve(const CaptureTarget& target) {
    switch (target.kind()) {
    case CaptureTarget::Kind::camera:
        invalidTarget();
    case CaptureTarget::Kind::display:
        return Display{displayNumber(target.display()->sourceId)};
    case CaptureTarget::Kind::region: {
        const CaptureTarget::Region& region = *target.region();
        const CaptureRect rect(region.regionDip.x, region.regionDip.y, region.regionDip.width,
                               region.regionDip.height);
        // Infinity would pass the comparison with zero, so finiteness is tested separately. An
        // origin of 0 is accepted, a width or height of 0 is not.
        const bool originUsable =
            std::isfinite(rect.x) && std::isfinite(rect.y) && rect.x >= 0 && rect.y >= 0;
        const bool sizeUsable = std::isfinite(rect.width()) && std::isfinite(rect.height()) &&
                                rect.width() > 0 && rect.height() > 0;
        if (!originUsable || !sizeUsable) {
            invalidTarget();
        }
        return Region{displayNumber(region.displaySourceId), rect};
    }
    }
    invalidTarget();
}

std::string NativeCaptureTarget::nativeDisplayIdentifier(std::uint32_t displayID) {
    // Writes the form that resolve reads back: 7 becomes "native-display-7".
    return std::string(nativeDisplayPrefix) + std::to_string(displayID);
}

} // namespace wexi
