#include "RecorderMacCore/Markup/MarkupRenderer.hpp"

#include "Platform/Base/ResidentMemory.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include <cairo.h>

namespace wexi {

namespace {

constexpr double normalizedMaximum = 65535.0;
// What antialiasing may add around the geometry, in pixels.
constexpr double antialiasMargin = 2.0;

struct CairoSurfaceRelease {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoRelease {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};

double widthFactor(MarkupWidthPreset preset) {
    switch (preset) {
    case MarkupWidthPreset::thin:
        return 0.003;
    case MarkupWidthPreset::medium:
        return 0.006;
    case MarkupWidthPreset::thick:
        break;
    }
    return 0.01;
}

// The pixel rectangle that holds everything of [left, right] × [top, bottom] grown by `margin`.
MarkupRenderedSurface::Region regionAround(double left, double top, double right, double bottom,
                                           double margin) {
    auto clampToInt = [](double value) {
        return static_cast<int>(std::clamp(value, -1.0, 2'147'483'000.0));
    };
    return {clampToInt(std::floor(left - margin)), clampToInt(std::floor(top - margin)),
            clampToInt(std::ceil(right + margin)) + 1, clampToInt(std::ceil(bottom + margin)) + 1};
}

// Draws one action and adds the region it may have touched.
void drawAction(const MarkupAction& action, cairo_t* context, double width, double height,
                std::vector<MarkupRenderedSurface::Region>& regions) {
    const double shorterSide = std::min(width, height);
    const double lineWidth = widthFactor(action.style().width) * shorterSide;
    const MarkupColor& color = action.style().color;
    cairo_set_source_rgba(context, static_cast<double>(color.red()) / 255.0,
                          static_cast<double>(color.green()) / 255.0,
                          static_cast<double>(color.blue()) / 255.0,
                          static_cast<double>(color.alpha()) / 255.0);
    cairo_set_line_width(context, lineWidth);
    const auto x = [&](const MarkupPoint& point) {
        return static_cast<double>(point.x()) / normalizedMaximum * width;
    };
    const auto y = [&](const MarkupPoint& point) {
        return static_cast<double>(point.y()) / normalizedMaximum * height;
    };
    const double margin = lineWidth / 2 + antialiasMargin;

    if (const auto* circle = action.circle()) {
        const double radius = static_cast<double>(circle->radius) / normalizedMaximum * shorterSide;
        // A circle of no size has no ring to show (cairo would draw a dot for it).
        if (!(radius > 0))
            return;
        const double cx = x(circle->center);
        const double cy = y(circle->center);
        cairo_new_path(context);
        cairo_arc(context, cx, cy, radius, 0, 2 * M_PI);
        cairo_close_path(context);
        cairo_stroke(context);
        regions.push_back(regionAround(cx - radius, cy - radius, cx + radius, cy + radius, margin));
        return;
    }

    const auto& points = action.freehand()->points;
    if (points.empty())
        return;
    if (points.size() == 1) {
        const double px = x(points.front());
        const double py = y(points.front());
        cairo_new_path(context);
        cairo_arc(context, px, py, lineWidth / 2, 0, 2 * M_PI);
        cairo_fill(context);
        regions.push_back(regionAround(px, py, px, py, margin));
        return;
    }
    // One path stroked once: where a translucent stroke crosses itself it is not laid on twice.
    double left = x(points.front()), right = left;
    double top = y(points.front()), bottom = top;
    cairo_new_path(context);
    cairo_move_to(context, left, top);
    for (std::size_t i = 1; i < points.size(); ++i) {
        const double px = x(points[i]);
        const double py = y(points[i]);
        cairo_line_to(context, px, py);
        left = std::min(left, px);
        right = std::max(right, px);
        top = std::min(top, py);
        bottom = std::max(bottom, py);
    }
    cairo_stroke(context);
    regions.push_back(regionAround(left, top, right, bottom, margin));
}

} // namespace

struct MarkupRenderer::Spare {
    // While a stroke is drawn, the completed layer, the bitmap of the last revision and the one
    // a composition still reads are out at once, and the next one is drawn beside them: two kept
    // are enough for that to find memory ready, so no frame pays for fresh pages.
    static constexpr std::size_t kept = 2;

    struct Memory {
        MarkupRenderedSurface::Pixels pixels;
        // Where the memory may hold drawing; zero everywhere else.
        std::vector<MarkupRenderedSurface::Band> drawn;
    };

    // Keeps `memory` of a bitmap of that size, letting go of what it keeps of another size and
    // of the oldest beyond `kept`; what it lets go of is handed back to be freed unlocked.
    // Memory of a bitmap drawn before the cache was last cleared (`memoryGeneration` behind) is
    // not kept: whoever cleared it wanted that memory gone, also what was still out.
    std::vector<Memory> keep(std::int64_t memoryWidth, std::int64_t memoryHeight, Memory memory,
                             std::uint64_t memoryGeneration) {
        std::vector<Memory> released;
        MutexLock lock(mutex);
        if (memoryGeneration != generation) {
            released.push_back(std::move(memory));
            return released;
        }
        if (memoryWidth != width || memoryHeight != height) {
            released = std::exchange(memories, {});
            width = memoryWidth;
            height = memoryHeight;
        }
        memories.push_back(std::move(memory));
        while (memories.size() > kept) {
            released.push_back(std::move(memories.front()));
            memories.erase(memories.begin());
        }
        return released;
    }

    Mutex mutex;
    std::int64_t width WEXI_GUARDED_BY(mutex) = 0;
    std::int64_t height WEXI_GUARDED_BY(mutex) = 0;
    std::vector<Memory> memories WEXI_GUARDED_BY(mutex);
    // Counts the clearings of the cache.
    std::uint64_t generation WEXI_GUARDED_BY(mutex) = 0;
};

bool MarkupRenderer::acceptsDimensions(std::int64_t outputWidth,
                                       std::int64_t outputHeight) noexcept {
    std::int64_t bytesPerRow = 0;
    std::int64_t bytes = 0;
    return outputWidth > 0 && outputHeight > 0 &&
           !__builtin_mul_overflow(outputWidth, std::int64_t{4}, &bytesPerRow) &&
           !__builtin_mul_overflow(bytesPerRow, outputHeight, &bytes) &&
           bytes <= maximumBitmapBytes;
}

MarkupRenderer::MarkupRenderer() : spare_(std::make_shared<Spare>()) {}

MarkupRenderer::~MarkupRenderer() = default;

MarkupRenderedSurface::Pixels MarkupRenderer::takeSpare(std::int64_t width, std::int64_t height) {
    Spare::Memory memory;
    {
        MutexLock lock(spare_->mutex);
        if (spare_->memories.empty() || spare_->width != width || spare_->height != height)
            return {};
        memory = std::move(spare_->memories.back());
        spare_->memories.pop_back();
    }
    const auto bytesPerRow = static_cast<std::size_t>(width) * 4;
    for (const auto& band : memory.drawn) {
        for (int y = band.top; y < band.bottom; ++y) {
            std::uint8_t* row = memory.pixels.get() + static_cast<std::size_t>(y) * bytesPerRow;
            for (const auto& span : band.spans) {
                std::memset(row + static_cast<std::size_t>(span.left) * 4, 0,
                            static_cast<std::size_t>(span.right - span.left) * 4);
            }
        }
    }
    return std::move(memory.pixels);
}

std::shared_ptr<const MarkupRenderedSurface>
MarkupRenderer::render(const MarkupSceneSnapshot& scene, std::int64_t outputWidth,
                       std::int64_t outputHeight, const std::function<void(bool)>& onCacheLookup) {
    const CacheKey key{scene.revision, outputWidth, outputHeight};
    const bool hit = cachedKey_ == key && cachedSurface_ != nullptr;
    if (onCacheLookup)
        onCacheLookup(hit);
    if (hit)
        return cachedSurface_;

    if (!acceptsDimensions(outputWidth, outputHeight))
        throw MarkupRendererError(MarkupRendererError::Kind::invalidDimensions);

    // While an action is being drawn the completed ones stay as they are from one revision to
    // the next: their bitmap is kept and only the action in progress is drawn over a copy.
    const bool layerFits = completed_ && completed_->width == outputWidth &&
                           completed_->height == outputHeight &&
                           completed_->actions == scene.actions;
    std::shared_ptr<const MarkupRenderedSurface> surface;
    try {
        if (!scene.activeAction) {
            surface = layerFits
                          ? draw(outputWidth, outputHeight, completed_->surface.get(), {}, nullptr)
                          : draw(outputWidth, outputHeight, nullptr, scene.actions, nullptr);
            if (!layerFits)
                completed_.emplace(
                    CompletedLayer{scene.actions, outputWidth, outputHeight, nullptr});
            completed_->surface = surface;
        } else {
            if (!layerFits && !scene.actions.empty()) {
                auto layer = draw(outputWidth, outputHeight, nullptr, scene.actions, nullptr);
                completed_.emplace(
                    CompletedLayer{scene.actions, outputWidth, outputHeight, std::move(layer)});
            }
            const MarkupRenderedSurface* base =
                scene.actions.empty() ? nullptr : completed_->surface.get();
            surface = draw(outputWidth, outputHeight, base, {}, &*scene.activeAction);
        }
    } catch (const std::bad_alloc&) {
        completed_.reset();
        throw MarkupRendererError(MarkupRendererError::Kind::allocationFailed);
    }
    cachedKey_ = key;
    cachedSurface_ = surface;
    return surface;
}

std::shared_ptr<const MarkupRenderedSurface>
MarkupRenderer::draw(std::int64_t width, std::int64_t height, const MarkupRenderedSurface* base,
                     std::span<const MarkupAction> actions, const MarkupAction* active) {
    MarkupRenderedSurface::Pixels pixels = takeSpare(width, height);
    if (!pixels) {
        try {
            pixels = MarkupRenderedSurface::allocatePixels(width, height);
        } catch (const std::bad_alloc&) {
            throw MarkupRendererError(MarkupRendererError::Kind::allocationFailed);
        }
    }
    const auto bytesPerRow = static_cast<std::size_t>(width) * 4;

    std::vector<MarkupRenderedSurface::Region> regions;
    if (base) {
        for (const auto& band : base->coverage()) {
            for (const auto& span : band.spans) {
                regions.push_back({span.left, band.top, span.right, band.bottom});
                for (int y = band.top; y < band.bottom; ++y) {
                    const std::size_t offset = static_cast<std::size_t>(y) * bytesPerRow +
                                               static_cast<std::size_t>(span.left) * 4;
                    std::memcpy(pixels.get() + offset, base->pixels() + offset,
                                static_cast<std::size_t>(span.right - span.left) * 4);
                }
            }
        }
    }
    {
        std::unique_ptr<cairo_surface_t, CairoSurfaceRelease> target(
            cairo_image_surface_create_for_data(pixels.get(), CAIRO_FORMAT_ARGB32,
                                                static_cast<int>(width), static_cast<int>(height),
                                                static_cast<int>(bytesPerRow)));
        if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS)
            throw MarkupRendererError(MarkupRendererError::Kind::allocationFailed);
        std::unique_ptr<cairo_t, CairoRelease> context(cairo_create(target.get()));
        if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
            throw MarkupRendererError(MarkupRendererError::Kind::allocationFailed);
        cairo_set_antialias(context.get(), CAIRO_ANTIALIAS_DEFAULT);
        cairo_set_line_cap(context.get(), CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(context.get(), CAIRO_LINE_JOIN_ROUND);
        // cairo's y axis already points down: markup y 0 is the frame's top row.

        const auto w = static_cast<double>(width);
        const auto h = static_cast<double>(height);
        for (const MarkupAction& action : actions)
            drawAction(action, context.get(), w, h, regions);
        if (active)
            drawAction(*active, context.get(), w, h, regions);
        cairo_surface_flush(target.get());
        if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
            throw MarkupRendererError(MarkupRendererError::Kind::allocationFailed);
    }

    try {
        std::uint64_t generation = 0;
        {
            MutexLock lock(spare_->mutex);
            generation = spare_->generation;
        }
        const auto release = [spare = std::weak_ptr<Spare>(spare_), width, height,
                              generation](MarkupRenderedSurface::Pixels memory,
                                          std::vector<MarkupRenderedSurface::Band> drawn) {
            const std::shared_ptr<Spare> keeper = spare.lock();
            if (!keeper)
                return;
            keeper->keep(width, height, Spare::Memory{std::move(memory), std::move(drawn)},
                         generation);
        };
        return std::make_shared<const MarkupRenderedSurface>(width, height, std::move(pixels),
                                                             regions, release);
    } catch (const std::bad_alloc&) {
        throw MarkupRendererError(MarkupRendererError::Kind::allocationFailed);
    }
}

void MarkupRenderer::clearCache() noexcept {
    cachedKey_.reset();
    cachedSurface_.reset();
    completed_.reset();
    std::vector<Spare::Memory> released;
    MutexLock lock(spare_->mutex);
    std::swap(released, spare_->memories);
    ++spare_->generation;
}

MarkupRenderedSurface::Pixels MarkupRenderer::makeSpareMemory(std::int64_t width,
                                                              std::int64_t height) {
    MarkupRenderedSurface::Pixels pixels = MarkupRenderedSurface::allocatePixels(width, height);
    // Drawing writes only the pages a stroke crosses, so a bitmap's memory is not written through
    // when it is made for a frame; made ahead, it is, and no page is left to cost a frame.
    touchResidentMemory(pixels.get(),
                        static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
    return pixels;
}

void MarkupRenderer::stockSpareMemory(std::int64_t width, std::int64_t height,
                                      MarkupRenderedSurface::Pixels memory) {
    // What keep() lets go of is freed as its result goes, after its lock.
    std::uint64_t generation = 0;
    {
        MutexLock lock(spare_->mutex);
        generation = spare_->generation;
    }
    spare_->keep(width, height, Spare::Memory{std::move(memory), {}}, generation);
}

} // namespace wexi
