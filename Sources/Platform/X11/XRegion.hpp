#pragma once

// Internal to the X11 layer: the pixel areas that a frame must compose again.

#include "Platform/X11/X11Geometry.hpp"

#include <vector>

namespace wexi {

// A set of pixels kept as disjoint rectangles. Screens hold a handful of windows, so plain
// rectangle splitting is fast enough and easy to trust.
class XRegion {
public:
    XRegion() = default;
    explicit XRegion(const X11Rect& rect) { add(rect); }

    void add(const X11Rect& rect);
    void add(const XRegion& region);
    void subtract(const X11Rect& rect);
    void subtract(const XRegion& region);
    XRegion intersection(const X11Rect& rect) const;

    bool isEmpty() const { return rects_.empty(); }
    std::int64_t area() const;
    X11Rect bounds() const;
    const std::vector<X11Rect>& rects() const { return rects_; }

private:
    std::vector<X11Rect> rects_;
};

} // namespace wexi
