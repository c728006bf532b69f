#pragma once

#include "RecorderMacCore/Capture/PixelAlignedCaptureRegion.hpp"
#include "RecorderMacCore/Geometry/Geometry.hpp"

namespace wexi {

// Whether a capture region lies on its display, how it snaps to the display's pixels, and how
// a selection rectangle is dragged and moved within bounds. Pure functions on values.
namespace CaptureRegionGeometry {

// True when everything is finite, the display is not empty, the stored origin is not negative,
// the region is not empty and it lies within the display (touching the right or bottom edge is
// within). A negative size may reach left of or above the display: alignment cuts that part.
bool isValid(const CaptureRect& region, const CaptureSize& within);

// Snaps `region` to the pixel grid of a display `displaySize` points large with
// `pointPixelScale` pixels a point (below 1 or not a number counts as 1): the origin moves right
// or down onto the next pixel boundary, the size is cut to the display's edge and to an even
// pixel count of at least 2. When the 2-pixel minimum does not fit between the origin and the
// display's edge, the origin moves back so that the region stays on the display.
PixelAlignedCaptureRegion pixelAlignedRegion(const CaptureRect& region,
                                             const CaptureSize& displaySize,
                                             double pointPixelScale);

// The rectangle moved by `offset` and pushed back inside `bounds`, its size cut to the bounds.
CaptureRect moved(const CaptureRect& rectangle, const CaptureSize& offset,
                  const CaptureRect& bounds);

// The rectangle dragged from `start` to `end`, at least `minimumSize` when `finalized`, with
// `start` as its anchored corner, then kept inside `bounds`.
CaptureRect selectionRect(const CapturePoint& start, const CapturePoint& end,
                          const CaptureRect& bounds, const CaptureSize& minimumSize,
                          bool finalized);

} // namespace CaptureRegionGeometry

} // namespace wexi
