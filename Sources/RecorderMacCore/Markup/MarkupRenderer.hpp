#pragma once

#include "RecorderMacCore/Markup/MarkupRenderedSurface.hpp"
#include "RecorderMacCore/Markup/MarkupRendererError.hpp"
#include "RecorderMacCore/Markup/MarkupSceneSnapshot.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wexi {

// Draws a markup snapshot into a transparent bitmap of a frame's size. The last bitmap is kept
// and handed out again while the revision and the size stay the same, so at a steady frame rate
// the drawing is done once per revision.
//
// No lock: the capture queue is its only user. A returned surface is immutable.
class MarkupRenderer {
public:
    // A bitmap larger than this (width × 4 × height bytes) is refused: 256 MiB.
    static constexpr std::int64_t maximumBitmapBytes = 268'435'456;

    MarkupRenderer() = default;

    // The bitmap of `scene` at `outputWidth` × `outputHeight` pixels. `onCacheLookup` is called
    // once, right after the cache is looked at and before anything else (true for a hit), also
    // when the call then fails. Throws MarkupRendererError; the cache then stays as it was.
    std::shared_ptr<const MarkupRenderedSurface>
    render(const MarkupSceneSnapshot& scene, std::int64_t outputWidth, std::int64_t outputHeight,
           const std::function<void(bool)>& onCacheLookup);

    // Forgets the cached bitmap; the next render draws anew.
    void clearCache() noexcept;

private:
    struct CacheKey {
        std::int64_t revision = 0;
        std::int64_t outputWidth = 0;
        std::int64_t outputHeight = 0;
        friend bool operator==(const CacheKey&, const CacheKey&) = default;
    };

    std::optional<CacheKey> cachedKey_;
    std::shared_ptr<const MarkupRenderedSurface> cachedSurface_;
};

} // namespace wexi
