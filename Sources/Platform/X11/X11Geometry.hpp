#pragma once

#include <algorithm>
#include <cstdint>

namespace wexi {

// A rectangle in pixels. Screen rectangles are in root-window coordinates (the X screen's
// origin is the top-left corner of the whole desktop); a capture's source rectangle is relative
// to its display's origin. Width and height are never negative.
struct X11Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    std::int32_t right() const { return x + width; }
    std::int32_t bottom() const { return y + height; }
    bool isEmpty() const { return width <= 0 || height <= 0; }
    std::int64_t area() const { return isEmpty() ? 0 : static_cast<std::int64_t>(width) * height; }
    X11Rect intersection(const X11Rect& other) const {
        const std::int32_t left = std::max(x, other.x);
        const std::int32_t top = std::max(y, other.y);
        const std::int32_t r = std::min(right(), other.right());
        const std::int32_t b = std::min(bottom(), other.bottom());
        if (r <= left || b <= top)
            return {};
        return {left, top, r - left, b - top};
    }
    bool intersects(const X11Rect& other) const { return !intersection(other).isEmpty(); }
    bool contains(const X11Rect& other) const {
        return !other.isEmpty() && other.x >= x && other.y >= y && other.right() <= right() &&
               other.bottom() <= bottom();
    }
    X11Rect offsetBy(std::int32_t dx, std::int32_t dy) const {
        return {x + dx, y + dy, width, height};
    }
    friend bool operator==(const X11Rect&, const X11Rect&) = default;
};

struct X11Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const X11Size&, const X11Size&) = default;
};

} // namespace wexi
