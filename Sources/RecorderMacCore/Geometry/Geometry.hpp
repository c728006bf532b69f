#pragma once

#include <cmath>

namespace wexi {

// The points, sizes and rectangles of the recorder's own logic, in doubles: display geometry
// arrives fractional (in points, which a display's scale factor turns into pixels), and each rule
// that turns it into whole pixels decides itself how to round. Each concern keeps its own name
// for them below, which says what space the values are in.

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// An origin and a size, compared member by member.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A rectangle as the capture geometry works with it, in display points. Its stored origin and
// size are kept as given; its width, height and extremes are those of the standardised
// rectangle, so a negative width or height counts by its magnitude and the rectangle then reaches
// left of or above its origin.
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

// Points and sizes of the capture geometry, in display points.
using CapturePoint = Point;
using CaptureSize = Size;
// A picture size in pixels.
using PixelSize = Size;
// A rectangle in points of the global display space, as the source catalogue lists displays and
// windows.
using CatalogRect = Rect;
// A part of a display in points, as a screen stream is asked to capture it.
using ScreenSourceRect = Rect;
// A rectangle of a camera picture in source pixels.
using CameraCropRect = Rect;

} // namespace wexi
