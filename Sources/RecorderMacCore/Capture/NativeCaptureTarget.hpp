#pragma once

#include "RecorderMacCore/Capture/NativeCaptureTargetError.hpp"
#include "RecorderMacCore/Geometry/Geometry.hpp"
#include "RecorderProtocol/CaptureTarget.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wexi {

// What a screen recording captures once the source catalogue has put a native display
// identifier ("native-display-" and the display id in decimal) in place of the host's display
// token: a whole display, or a rectangle of it in the display's points.
class NativeCaptureTarget {
public:
    struct Display {
        std::uint32_t displayID = 0;
        friend bool operator==(const Display&, const Display&) = default;
    };
    struct Region {
        std::uint32_t displayID = 0;
        // Exactly as the host gave it.
        CaptureRect rectDip;
        friend bool operator==(const Region& a, const Region& b) {
            return a.displayID == b.displayID && a.rectDip.x == b.rectDip.x &&
                   a.rectDip.y == b.rectDip.y && a.rectDip.storedWidth == b.rectDip.storedWidth &&
                   a.rectDip.storedHeight == b.rectDip.storedHeight;
        }
    };
    enum class Kind { display, region };

    static constexpr std::string_view nativeDisplayPrefix = "native-display-";

    NativeCaptureTarget(Display display) : value_(display) {}
    NativeCaptureTarget(Region region) : value_(region) {}

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    // The case's values; nullptr for the other case.
    const Display* display() const noexcept { return std::get_if<Display>(&value_); }
    const Region* region() const noexcept { return std::get_if<Region>(&value_); }
    std::uint32_t displayID() const noexcept;

    // Reads a resolved target. Fails with `NativeCaptureTargetError` for a camera target, a
    // region whose stored origin is negative or not finite or whose size is not finite and
    // positive (checked first), and a display identifier other than the prefix followed by an
    // unsigned 32-bit decimal number (an optional sign, then digits; only zero may be negative).
    static NativeCaptureTarget resolve(const CaptureTarget& target);

    // The native display identifier of a display, as the catalogue writes it.
    static std::string nativeDisplayIdentifier(std::uint32_t displayID);

    friend bool operator==(const NativeCaptureTarget&, const NativeCaptureTarget&) = default;

private:
    std::variant<Display, Region> value_;
};

} // namespace wexi
