/*
 * Keeps a pixel set as rectangles that never overlap, splitting them wherever they would. Adding
 * cuts the newcomer by what is already held, while subtracting cuts what is held by the rectangle
 * taken away. Neighbouring pieces are not merged, so the list can grow with each cut.
 */
#include "Platform/X11/XRegion.hpp"

#include <algorithm>

namespace wexi {

namespace {

// The parts of `from` outside `cut`: up to four rectangles (the bands above and below the cut,
// and the pieces left and right of it).
void appendDifference(const X11Rect& from, const X11Rect& cut, std::vector<X11Rect>& out) {
    const X11Rect overlap = from.intersection(cut);
    if (overlap.isEmpty()) {
        out.push_back(from);
        return;
    }
    // The bands take the full width and the side pieces only the overlap's height, so no corner is
    // counted twice. Cutting {4, 4, 2, 2} from {0, 0, 10, 10} leaves {0, 0, 10, 4}, {0, 6, 10, 4},
    // {0, 4, 4, 2} and {6, 4, 4, 2}: 96 pixels.
    if (overlap.y > from.y)
        out.push_back({from.x, from.y, from.width, overlap.y - from.y});
    if (overlap.bottom() < from.bottom())
        out.push_back({from.x, overlap.bottom(), from.width, from.bottom() - overlap.bottom()});
    if (overlap.x > from.x)
        out.push_back({from.x, overlap.y, overlap.x - from.x, overlap.height});
    if (overlap.right() < from.right())
        out.push_back({overlap.right(), overlap.y, from.right() - overlap.right(), overlap.height});
}

} // namespace

void XRegion::add(const X11Rect& rect) {
    if (rect.isEmpty())
        return;
    // What remains of the new rectangle after each held one has been cut out; once nothing
    // remains, the region already covers it.
    std::vector<X11Rect> pieces{rect};
    for (const X11Rect& existing : rects_) {
        std::vector<X11Rect> next;
        for (const X11Rect& piece : pieces)
            appendDifference(piece, existing, next);
        pieces = std::move(next);
        if (pieces.empty())
            return;
    }
    rects_.insert(rects_.end(), pieces.begin(), pieces.end());
}

void XRegion::add(const XRegion& region) {
    for (const X11Rect& rect : region.rects_)
        add(rect);
}

void XRegion::subtract(const X11Rect& rect) {
    if (rect.isEmpty())
        return;
    std::vector<X11Rect> next;
    for (const X11Rect& existing : rects_)
        appendDifference(existing, rect, next);
    rects_ = std::move(next);
}

void XRegion::subtract(const XRegion& region) {
    for (const X11Rect& rect : region.rects_)
        subtract(rect);
}

XRegion XRegion::intersection(const X11Rect& rect) const {
    XRegion result;
    for (const X11Rect& existing : rects_) {
        const X11Rect overlap = existing.intersection(rect);
        if (!overlap.isEmpty())
            result.rects_.push_back(overlap); // still disjoint
    }
    return result;
}

// A plain sum is right only because the rectangles are disjoint.
std::int64_t XRegion::area() const {
    std::int64_t total = 0;
    for (const X11Rect& rect : rects_)
        total += rect.area();
    return total;
}

// May span pixels outside the region: {0, 0, 2, 2} and {8, 8, 2, 2} give {0, 0, 10, 10}.
X11Rect XRegion::bounds() const {
    if (rects_.empty())
        return {};
    std::int32_t left = rects_.front().x, top = rects_.front().y;
    std::int32_t right = rects_.front().right(), bottom = rects_.front().bottom();
    for (const X11Rect& rect : rects_) {
        left = std::min(left, rect.x);
        top = std::min(top, rect.y);
        right = std::max(right, rect.right());
        bottom = std::max(bottom, rect.bottom());
    }
    return {left, top, right - left, bottom - top};
}

} // namespace wexi
