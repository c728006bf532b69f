#pragma once

#include "Platform/Base/ResidentMemory.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace wexi {

// One drawn markup bitmap of a frame's exact size: premultiplied B, G, R, A in memory, 4 bytes
// a pixel, rows without padding, transparent wherever nothing is drawn. Immutable once made, so
// compositions on other threads may read it while the capture queue goes on.
//
// It also says which parts of the picture hold anything (`coverage`), as tiles of `tileSize`
// pixels merged into spans, so that laying it over a frame costs work in proportion to what is
// drawn rather than to the frame's size.
class MarkupRenderedSurface {
public:
    static constexpr int tileSize = 16;

    // Columns [left, right) of the rows of its band.
    struct Span {
        int left = 0;
        int right = 0;
        friend bool operator==(const Span&, const Span&) = default;
    };
    // Rows [top, bottom) and the covered columns in them, left to right, not touching.
    struct Band {
        int top = 0;
        int bottom = 0;
        std::vector<Span> spans;
        friend bool operator==(const Band&, const Band&) = default;
    };
    // A rectangle of pixels that may hold drawing; everything outside the given ones is zero.
    struct Region {
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
    };

    using Pixels = ResidentMemory;
    // Receives the memory of a surface that is gone, with the bands where it may hold drawing
    // (everything else of it is zero), on whichever thread let go of the surface last.
    using Release = std::function<void(Pixels, std::vector<Band>)>;

    // Owns zero-initialised memory of `height` rows of `width` × 4 bytes, resident from the
    // start: a stroke drawn across the picture would otherwise fault its pages in one at a time,
    // which costs more than the drawing. Throws std::bad_alloc.
    static Pixels allocatePixels(std::int64_t width, std::int64_t height);

    // A bitmap made elsewhere; its coverage is found by looking at every tile. `pixels` must
    // hold width × 4 × height bytes.
    MarkupRenderedSurface(std::int64_t width, std::int64_t height,
                          std::vector<std::uint8_t> pixels);
    // A bitmap whose drawing lies inside `drawnRegions` (clipped to the picture); only the
    // tiles they touch are looked at. `release`, when given, gets the memory back at the end.
    MarkupRenderedSurface(std::int64_t width, std::int64_t height, Pixels pixels,
                          const std::vector<Region>& drawnRegions, Release release = {});
    ~MarkupRenderedSurface();

    MarkupRenderedSurface(const MarkupRenderedSurface&) = delete;
    MarkupRenderedSurface& operator=(const MarkupRenderedSurface&) = delete;

    std::int64_t width() const noexcept { return width_; }
    std::int64_t height() const noexcept { return height_; }
    // Always width × 4.
    std::int64_t bytesPerRow() const noexcept { return width_ * 4; }
    const std::uint8_t* pixels() const noexcept { return pixels_.get(); }

    // Bands from top to bottom, not overlapping; empty when nothing shows.
    const std::vector<Band>& coverage() const noexcept { return coverage_; }
    // Pixels inside the coverage.
    std::int64_t coveredPixelCount() const noexcept { return coveredPixelCount_; }

private:
    void findCoverage(const std::vector<Region>& regions);

    std::int64_t width_;
    std::int64_t height_;
    Pixels pixels_;
    std::vector<Band> coverage_;
    std::int64_t coveredPixelCount_ = 0;
    Release release_;
};

} // namespace wexi
