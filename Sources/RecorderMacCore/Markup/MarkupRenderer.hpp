#pragma once

#include "RecorderMacCore/Markup/MarkupRenderedSurface.hpp"
#include "RecorderMacCore/Markup/MarkupRendererError.hpp"
#include "RecorderMacCore/Markup/MarkupSceneSnapshot.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace wexi {

// Draws a markup snapshot into a transparent bitmap of a frame's size. The last bitmap is kept
// and handed out again while the revision and the size stay the same, so at a steady frame rate
// the drawing is done once per revision.
//
// No lock: one queue at a time uses it (the frame processor's drawing queue). A returned
// surface is immutable.
class MarkupRenderer {
public:
    // A bitmap larger than this (width × 4 × height bytes) is refused: 256 MiB.
    static constexpr std::int64_t maximumBitmapBytes = 268'435'456;

    // Whether a bitmap of `outputWidth` × `outputHeight` may be drawn: both sides positive and
    // the bitmap within maximumBitmapBytes.
    static bool acceptsDimensions(std::int64_t outputWidth, std::int64_t outputHeight) noexcept;

    MarkupRenderer();
    ~MarkupRenderer();
    MarkupRenderer(const MarkupRenderer&) = delete;
    MarkupRenderer& operator=(const MarkupRenderer&) = delete;

    // The bitmap of `scene` at `outputWidth` × `outputHeight` pixels. `onCacheLookup` is called
    // once, right after the cache is looked at and before anything else (true for a hit), also
    // when the call then fails. Throws MarkupRendererError; the cache then stays as it was.
    std::shared_ptr<const MarkupRenderedSurface>
    render(const MarkupSceneSnapshot& scene, std::int64_t outputWidth, std::int64_t outputHeight,
           const std::function<void(bool)>& onCacheLookup);

    // Lets go of every bitmap it keeps (the cached one, the completed actions' and memory kept
    // for the next ones); the next render draws anew.
    void clearCache() noexcept;

    // Memory for a bitmap of `width` × `height`, made ahead of need with every page in place
    // and clear, on whichever thread may take the time. Throws std::bad_alloc.
    static MarkupRenderedSurface::Pixels makeSpareMemory(std::int64_t width, std::int64_t height);
    // Keeps what makeSpareMemory made for a next bitmap of that size, as it keeps the memory of
    // bitmaps let go of.
    void stockSpareMemory(std::int64_t width, std::int64_t height,
                          MarkupRenderedSurface::Pixels memory);

private:
    struct CacheKey {
        std::int64_t revision = 0;
        std::int64_t outputWidth = 0;
        std::int64_t outputHeight = 0;
        friend bool operator==(const CacheKey&, const CacheKey&) = default;
    };

    // The memory of the last bitmaps that nobody holds any more: drawing into one again costs
    // clearing what was drawn on it, where fresh memory would cost the whole frame's pages.
    struct Spare;

    // The completed actions drawn alone, kept while an action is in progress over them.
    struct CompletedLayer {
        std::vector<MarkupAction> actions;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::shared_ptr<const MarkupRenderedSurface> surface;
    };

    MarkupRenderedSurface::Pixels takeSpare(std::int64_t width, std::int64_t height);
    // A new bitmap: `base`'s drawing, then `actions`, then `active` over them.
    std::shared_ptr<const MarkupRenderedSurface> draw(std::int64_t width, std::int64_t height,
                                                      const MarkupRenderedSurface* base,
                                                      std::span<const MarkupAction> actions,
                                                      const MarkupAction* active);

    std::optional<CacheKey> cachedKey_;
    std::shared_ptr<const MarkupRenderedSurface> cachedSurface_;
    std::optional<CompletedLayer> completed_;
    std::shared_ptr<Spare> spare_;
};

} // namespace wexi
