#pragma once

#include <cmath>

namespace wexi {

// Points, sizes and rectangles in display points (doubles), as the capture geometry works
// with them. A rectangle's stored origin and size are kept as given; its width, height and
// extremes are those of the standardised rectangle, so a negative width or height counts by its
// magnitude and the rectangle then reaches left of or above its origin.

struct CapturePoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const CapturePoint&, const CapturePoint&) = default;
};

struct CaptureSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};

struct CaptureRect {
    // The stored origin and size.
    double x = 0;
    double y = 0;
    double storedWidth = 0;
    double storedHeight = 0;

    CaptureRect() = default;
    CaptureRect(double x_, double y_, double width_, double height_)
        : x(x_), y(y_), storedWidth(width_), storedHeight(height_) {}

    double width() const { return std::fabs(storedWidth); }
    double height() const { return std::fabs(storedHeight); }
    double minX() const { return storedWidth < 0 ? x + storedWidth : x; }
    double minY() const { return storedHeight < 0 ? y + storedHeight : y; }
    double maxX() const { return storedWidth < 0 ? x : x + storedWidth; }
    double maxY() const { return storedHeight < 0 ? y : y + storedHeight; }
    CaptureRect standardized() const { return {minX(), minY(), width(), height()}; }

    // Equal when the standardised rectangles are equal.
    friend bool operator==(const CaptureRect& a, const CaptureRect& b) {
        return a.minX() == b.minX() && a.minY() == b.minY() && a.width() == b.width() &&
               a.height() == b.height();
    }
};

} // namespace wexi
