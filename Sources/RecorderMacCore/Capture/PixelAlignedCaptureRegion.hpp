#pragma once

#include "RecorderMacCore/Geometry/Geometry.hpp"

namespace wexi {

// The part of a display a screen stream captures, snapped to the display's pixel grid.
struct PixelAlignedCaptureRegion {
    // In display points; origin and size are whole multiples of one pixel.
    CaptureRect sourceRect;
    // In pixels; both sides even and at least 2.
    CaptureSize outputSize;

    friend bool operator==(const PixelAlignedCaptureRegion&,
                           const PixelAlignedCaptureRegion&) = default;
};

} // namespace wexi
