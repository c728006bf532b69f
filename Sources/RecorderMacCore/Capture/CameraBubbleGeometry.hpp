#pragma once

#include "RecorderMacCore/Geometry/Geometry.hpp"

namespace wexi {

// Sizing and placement of the host's camera bubble over a captured area.
namespace CameraBubbleGeometry {

// A square whose side is the largest bubble plus the inset on both sides.
CaptureSize minimumSelectionSize(double maximumBubbleSize, double inset);

// The preferred side, cut to the capture's width and height less the inset on both sides, and
// never below 2.
double renderedSize(double preferredSize, const CaptureSize& captureSize, double inset);

// The frame moved inside `bounds` shrunk by `inset`, keeping its size; a frame too large for the
// shrunk bounds sits at their top-left corner.
CaptureRect constrainedFrame(const CaptureRect& frame, const CaptureRect& bounds, double inset);

} // namespace CameraBubbleGeometry

} // namespace wexi
