#include "RecorderMacCore/Capture/CaptureRegionGeometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wexi::CaptureRegionGeometry {

namespace {

struct AlignedAxis {
    double origin = 0;
    double size = 0;
    double pixels = 0;
};

// One axis of the pixel alignment: `minimum` and `extent` of the region, `displayExtent` of
// the display, all in points; `scale` pixels a point (at least 1).
AlignedAxis alignAxis(double minimum, double extent, double displayExtent, double scale) {
    // Not a number, or negative: the display's edge.
    const double start = minimum > 0 ? minimum : 0;
    double originPixels = std::ceil(start * scale);
    const double room = displayExtent - originPixels / scale;
    const double usable = std::min(room > 0 ? room : 0, extent);
    double pixels = std::floor(usable * scale);
    pixels = std::floor(pixels / 2) * 2;
    if (!(pixels >= 2)) {
        pixels = 2;
    }
    // The 2-pixel minimum can reach past the display's last pixel when the region is a sliver
    // at its right or bottom edge; the origin then moves back instead, so that nothing outside
    // the display is asked for.
    const double displayPixels = std::floor(displayExtent * scale);
    if (std::isfinite(displayPixels) && originPixels + pixels > displayPixels) {
        originPixels = std::max(displayPixels - pixels, 0.0);
    }
    return {originPixels / scale, pixels / scale, pixels};
}

} // namespace

bool isValid(const CaptureRect& region, const CaptureSize& within) {
    const bool finite = std::isfinite(region.x) && std::isfinite(region.y) &&
                        std::isfinite(region.width()) && std::isfinite(region.height()) &&
                        std::isfinite(within.width) && std::isfinite(within.height);
    // Only the stored origin must be on the display: a negative size may reach left of or above
    // it, and the alignment then starts the region at the display's edge.
    return finite && within.width > 0 && within.height > 0 && region.x >= 0 && region.y >= 0 &&
           region.width() > 0 && region.height() > 0 && region.maxX() <= within.width &&
           region.maxY() <= within.height;
}

PixelAlignedCaptureRegion pixelAlignedRegion(const CaptureRect& region,
                                             const CaptureSize& displaySize,
                                             double pointPixelScale) {
    const double scale = pointPixelScale > 1 ? pointPixelScale : 1;
    const AlignedAxis x = alignAxis(region.minX(), region.width(), displaySize.width, scale);
    const AlignedAxis y = alignAxis(region.minY(), region.height(), displaySize.height, scale);
    return {CaptureRect(x.origin, y.origin, x.size, y.size), CaptureSize{x.pixels, y.pixels}};
}

CaptureRect moved(const CaptureRect& rectangle, const CaptureSize& offset,
                  const CaptureRect& bounds) {
    const double width = std::min(bounds.width(), rectangle.width());
    const double height = std::min(bounds.height(), rectangle.height());
    const auto place = [](double coordinate, double low, double high) {
        if (coordinate <= low) {
            coordinate = low;
        }
        if (high < coordinate) {
            coordinate = high;
        }
        return coordinate;
    };
    const double x = place(rectangle.minX() + offset.width, bounds.minX(), bounds.maxX() - width);
    const double y = place(rectangle.minY() + offset.height, bounds.minY(), bounds.maxY() - height);
    return {x, y, width, height};
}

CaptureRect selectionRect(const CapturePoint& start, const CapturePoint& end,
                          const CaptureRect& bounds, const CaptureSize& minimumSize,
                          bool finalized) {
    const CaptureSize minimum = finalized ? minimumSize : CaptureSize{};
    const double width = std::max(std::fabs(end.x - start.x), minimum.width);
    const double height = std::max(std::fabs(end.y - start.y), minimum.height);
    const double x = start.x <= end.x ? start.x : start.x - width;
    const double y = start.y <= end.y ? start.y : start.y - height;
    return moved(CaptureRect(x, y, width, height), CaptureSize{}, bounds);
}

} // namespace wexi::CaptureRegionGeometry
