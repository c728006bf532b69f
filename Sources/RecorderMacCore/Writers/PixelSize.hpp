#pragma once

namespace wexi {

// A picture size in pixels. Kept in doubles because display geometry arrives fractional and the
// rules that turn it into encoded sizes decide themselves how to round.
struct PixelSize {
    double width = 0;
    double height = 0;

    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

} // namespace wexi
