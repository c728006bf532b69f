/*
 * Computes bubble sizes and positions from its arguments alone, keeping an inset free along the
 * edges of the capture.
 */
#include "RecorderMacCore/Capture/CameraBubbleGeometry.hpp"

#include <algorithm>

namespace wexi::CameraBubbleGeometry {

CaptureSize minimumSelectionSize(double maximumBubbleSize, double inset) {
    const double side = maximumBubbleSize + 2 * inset;
    return {side, side};
}

double renderedSize(double preferredSize, const CaptureSize& captureSize, double inset) {
    // The tighter side decides: preferred 120 in a 200 by 100 capture with inset 10 gives 80.
    const double size =
        std::min({preferredSize, captureSize.width - 2 * inset, captureSize.height - 2 * inset});
    return size < 2 ? 2 : size;
}

CaptureRect constrainedFrame(const CaptureRect& frame, const CaptureRect& bounds, double inset) {
    // Clamps one axis, so x and y are handled independently. With bounds 0 to 100, inset 10 and
    // extent 30, the range is 10 to 60, and a minimum of 80 becomes 60.
    const auto place = [inset](double minimum, double extent, double boundsMinimum,
                               double boundsMaximum) {
        const double low = boundsMinimum + inset;
        double high = boundsMaximum - extent - inset;
        // With extent 90 the upper limit would be 0, below 10; raising it lets the lower edge win.
        if (high < low) {
            high = low;
        }
        double coordinate = minimum < low ? low : minimum;
        if (high < coordinate) {
            coordinate = high;
        }
        return coordinate;
    };
    return {place(frame.minX(), frame.width(), bounds.minX(), bounds.maxX()),
            place(frame.minY(), frame.height(), bounds.minY(), bounds.maxY()), frame.width(),
            frame.height()};
}

} // namespace wexi::CameraBubbleGeometry
