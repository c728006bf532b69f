/*
 * Takes the memory of a markup bitmap and works out which parts of it hold drawing. Both
 * constructors store the pixels and then run findCoverage, which marks the tiles the given regions
 * touch, reads only those, and merges the ones with drawing into spans and bands. The destructor
 * passes the memory on with its bands, so the renderer can clear just those before drawing in it
 * again.
 */
#include "RecorderMacCore/Markup/MarkupRenderedSurface.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace wexi {

namespace {

using Pixels = MarkupRenderedSurface::Pixels;

// Whether any byte of the rectangle is not zero.
bool holdsDrawing(const std::uint8_t* pixels, std::size_t bytesPerRow, int left, int top, int right,
                  int bottom) {
    const std::size_t rowBytes = static_cast<std::size_t>(right - left) * 4;
    for (int y = top; y < bottom; ++y) {
        const std::uint8_t* row =
            pixels + static_cast<std::size_t>(y) * bytesPerRow + static_cast<std::size_t>(left) * 4;
        // A row's bytes are gathered and tested once, which keeps the inner loop free of branches;
        // the search still ends at the first row with drawing.
        std::uint8_t any = 0;
        for (std::size_t i = 0; i < rowBytes; ++i)
            any |= row[i];
        if (any != 0)
            return true;
    }
    return false;
}

} // namespace

Pixels MarkupRenderedSurface::allocatePixels(std::int64_t width, std::int64_t height) {
    // Checked before the casts below, which would turn a negative side into a huge size.
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("a markup bitmap needs positive sides");
    // Its own mapping, not the heap's: the heap would hand back used memory that must be
    // cleared whole.
    return mapResidentMemory(static_cast<std::size_t>(width) * 4 *
                             static_cast<std::size_t>(height));
}

MarkupRenderedSurface::MarkupRenderedSurface(std::int64_t width, std::int64_t height,
                                             std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), pixels_(allocatePixels(width, height)) {
    const auto bytes = static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height);
    // Must come before the copy, which would read past the end of a shorter vector.
    if (pixels.size() != bytes)
        throw std::invalid_argument("a markup bitmap needs width x 4 x height bytes");
    std::memcpy(pixels_.get(), pixels.data(), bytes);
    // Nothing is known of where the drawing lies, so the whole picture is one region.
    findCoverage({Region{0, 0, static_cast<int>(width), static_cast<int>(height)}});
}

MarkupRenderedSurface::MarkupRenderedSurface(std::int64_t width, std::int64_t height, Pixels pixels,
                                             const std::vector<Region>& drawnRegions,
                                             Release release)
    : width_(width), height_(height), pixels_(std::move(pixels)), release_(std::move(release)) {
    // Drawing in a tile that no region touches would be missing from the coverage, and the
    // renderer would neither copy it from a base layer nor clear it on reuse.
    findCoverage(drawnRegions);
}

MarkupRenderedSurface::~MarkupRenderedSurface() {
    if (release_ && pixels_)
        release_(std::move(pixels_), std::move(coverage_));
}

void MarkupRenderedSurface::findCoverage(const std::vector<Region>& regions) {
    const int width = static_cast<int>(width_);
    const int height = static_cast<int>(height_);
    // Rounded up so that a partial tile at the edge counts: a height of 1080 gives 68 rows, the
    // last only 8 pixels high.
    const int columns = (width + tileSize - 1) / tileSize;
    const int rows = (height + tileSize - 1) / tileSize;
    std::vector<std::uint8_t> tiles(static_cast<std::size_t>(columns) * rows);
    for (const Region& region : regions) {
        const int left = std::max(region.left, 0);
        const int top = std::max(region.top, 0);
        const int right = std::min(region.right, width);
        const int bottom = std::min(region.bottom, height);
        // An empty region must be skipped, since the tile arithmetic below relies on at least one
        // column and one row.
        if (left >= right || top >= bottom)
            continue;
        // Right and bottom are exclusive, so the last tile is found from one less: columns 10 to
        // 33 mark tiles 0 to 2, while columns 10 to 32 mark only 0 and 1.
        for (int ty = top / tileSize; ty <= (bottom - 1) / tileSize; ++ty) {
            std::fill_n(tiles.begin() + static_cast<std::ptrdiff_t>(ty) * columns + left / tileSize,
                        (right - 1) / tileSize - left / tileSize + 1, std::uint8_t{1});
        }
    }

    const auto bytesPerRow = static_cast<std::size_t>(width) * 4;
    for (int ty = 0; ty < rows; ++ty) {
        const int top = ty * tileSize;
        const int bottom = std::min(top + tileSize, height);
        std::vector<Span> spans;
        for (int tx = 0; tx < columns; ++tx) {
            const int left = tx * tileSize;
            const int right = std::min(left + tileSize, width);
            // A region is only a bounding box, and a diagonal stroke leaves many of its tiles
            // empty, so each marked tile's pixels decide.
            if (!tiles[static_cast<std::size_t>(ty) * columns + tx] ||
                !holdsDrawing(pixels_.get(), bytesPerRow, left, top, right, bottom))
                continue;
            // Tiles side by side grow one span, 0–16 and 16–32 becoming 0–32; an empty tile
            // between them starts a new one, so spans never touch.
            if (!spans.empty() && spans.back().right == left)
                spans.back().right = right;
            else
                spans.push_back({left, right});
        }
        // A tile row without drawing adds no band, and the gap it leaves keeps the bands above and
        // below from being joined.
        if (spans.empty())
            continue;
        std::int64_t spanWidth = 0;
        for (const Span& span : spans)
            spanWidth += span.right - span.left;
        // Covered tiles count whole, their transparent pixels included.
        coveredPixelCount_ += spanWidth * (bottom - top);
        // Tile rows that cover the same columns make one band, so that a tall stroke is one
        // loop over its rows.
        if (!coverage_.empty() && coverage_.back().bottom == top && coverage_.back().spans == spans)
            coverage_.back().bottom = bottom;
        else
            coverage_.push_back({top, bottom, std::move(spans)});
    }
}

} // namespace wexi
