/*
 * Draws small markup scenes through MarkupRenderer and checks the resulting bitmaps by pixel
 * value, summed coverage and tile coverage. The helpers build freehand and circle actions in
 * coordinates from 0 to 65535 and wrap them in a snapshot with a revision, and Bitmap then reads
 * the rendered surface. Expected positions and areas are worked out from the geometry, with a
 * tolerance where edges are antialiased. A renderer caches by revision and size, so a test that
 * draws several scenes with one renderer at one size must give each its own revision. The last
 * test compares a long-lived renderer byte for byte with new ones.
 */
#include "RecorderMacCore/Markup/MarkupRenderer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

// The shorter side, 1080, sets both stroke widths and circle radii, so the literal pixel sizes
// below (3.24, 6.48, 10.8) hold only for this frame or its portrait turn.
constexpr std::int64_t frameWidth = 1920;
constexpr std::int64_t frameHeight = 1080;

MarkupColor opaqueRed() {
    return MarkupColor(255, 0, 0, 255);
}

// A single point draws a round dot as wide as the stroke, and an empty list draws nothing; the
// tests use both.
MarkupAction freehand(std::string id, std::vector<MarkupPoint> points,
                      MarkupWidthPreset width = MarkupWidthPreset::thick,
                      MarkupColor color = opaqueRed()) {
    return MarkupAction::Freehand{std::move(id), MarkupStyle(color, width), std::move(points),
                                  std::nullopt, std::nullopt};
}

// The radius is in the same 0 to 65535 units as the points but is scaled by the shorter side:
// 16384 gives 16384 / 65535 * 1080, about 270 pixels.
MarkupAction circle(std::string id, MarkupPoint center, std::int64_t radius,
                    MarkupWidthPreset width = MarkupWidthPreset::thick,
                    MarkupColor color = opaqueRed()) {
    return MarkupAction::Circle{
        std::move(id), MarkupStyle(color, width), center, radius, std::nullopt, std::nullopt};
}

// The revision defaults to 1. A second scene for the same renderer and size needs another number,
// or the cache would answer with the earlier bitmap.
MarkupSceneSnapshot sceneOf(std::vector<MarkupAction> actions,
                            std::optional<MarkupAction> active = std::nullopt,
                            std::int64_t revision = 1) {
    return MarkupSceneSnapshot{revision, std::move(actions), std::move(active)};
}

// Reads the bitmap as pixels.
struct Bitmap {
    // Borrowed, so the caller must keep the shared pointer to the surface alive as long as the
    // Bitmap is used.
    const MarkupRenderedSurface& surface;

    // Steps by the surface's own row length, then four bytes a pixel: in a 1920 wide frame with
    // rows of 7680 bytes, (960, 540) lies at 540 * 7680 + 3840 = 4151040. There is no bounds
    // check, so x and y must lie inside the surface.
    const std::uint8_t* at(std::int64_t x, std::int64_t y) const {
        return surface.pixels() + y * surface.bytesPerRow() + x * 4;
    }
    std::uint8_t alpha(std::int64_t x, std::int64_t y) const { return at(x, y)[3]; }
    // Looks at the colour bytes too, since in premultiplied pixels full transparency means zero in
    // all four; a leftover colour under alpha 0 would count as drawn.
    bool isZero(std::int64_t x, std::int64_t y) const {
        const auto* p = at(x, y);
        return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    }
    // B, G, R, A as they lie in memory.
    std::array<int, 4> bgra(std::int64_t x, std::int64_t y) const {
        const auto* p = at(x, y);
        return {p[0], p[1], p[2], p[3]};
    }
    // The drawn area in pixels: every pixel counts by its coverage.
    double coveredArea() const {
        double total = 0;
        for (std::int64_t y = 0; y < surface.height(); ++y) {
            for (std::int64_t x = 0; x < surface.width(); ++x)
                total += alpha(x, y) / 255.0;
        }
        return total;
    }
    // How wide a stroke is across column x: the sum of its coverage.
    double coverageAcrossColumn(std::int64_t x) const {
        double total = 0;
        for (std::int64_t y = 0; y < surface.height(); ++y)
            total += alpha(x, y) / 255.0;
        return total;
    }
};

// Passes no lookup callback, for the tests that don't care whether the cache was hit.
std::shared_ptr<const MarkupRenderedSurface> render(MarkupRenderer& renderer,
                                                    const MarkupSceneSnapshot& scene,
                                                    std::int64_t width = frameWidth,
                                                    std::int64_t height = frameHeight) {
    return renderer.render(scene, width, height, nullptr);
}

TEST(MarkupRendererTest, TheCacheHandsOutTheSameBitmapUntilRevisionOrSizeChange) {
    MarkupRenderer renderer;
    std::vector<bool> lookups;
    const auto lookup = [&](bool hit) { lookups.push_back(hit); };
    const auto scene = sceneOf({freehand("a", {MarkupPoint(100, 100), MarkupPoint(9000, 9000)})});

    // The first result is held to the end of the test, so its address can't be given to a later
    // surface and the pointer comparisons mean what they say.
    const auto first = renderer.render(scene, 640, 360, lookup);
    const auto second = renderer.render(scene, 640, 360, lookup);
    EXPECT_EQ(first, second);
    EXPECT_EQ(lookups, (std::vector<bool>{false, true}));

    // The actions stay the same and only the number changes, which shows that the cache goes by
    // the revision and not by comparing contents.
    auto later = scene;
    later.revision = 2;
    lookups.clear();
    EXPECT_NE(renderer.render(later, 640, 360, lookup), first);
    // From here the revision stays at 2 while first the width and then the height grows by one, so
    // each side is shown to cause a miss by itself.
    EXPECT_NE(renderer.render(later, 641, 360, lookup), first);
    EXPECT_NE(renderer.render(later, 641, 361, lookup), first);
    EXPECT_EQ(lookups, (std::vector<bool>{false, false, false}));

    // The revision and size asked for next are those of the last render, which would be a hit had
    // the cache not been emptied.
    renderer.clearCache();
    lookups.clear();
    renderer.render(later, 641, 361, lookup);
    EXPECT_EQ(lookups, (std::vector<bool>{false}));
}

TEST(MarkupRendererTest, TheSizeRuleRefusesSidesNotPositiveAndBitmapsAbove256MiB) {
    struct Case {
        std::int64_t width;
        std::int64_t height;
        bool accepted;
    };
    // The large values test the size arithmetic for overflow. With huge / 4 the four bytes a pixel
    // still fit a signed 64-bit row length, but five such rows don't; with huge itself the row
    // length already overflows.
    constexpr auto huge = std::numeric_limits<std::int64_t>::max();
    // The limit is inclusive: 8192 * 8192 * 4 is exactly 268435456 bytes, or 256 MiB, and is
    // accepted, while one more row or column adds 32768 bytes and is refused.
    const Case cases[] = {
        {0, 100, false},     {100, 0, false},     {100, -1, false}, {-5, 100, false},
        {8192, 8193, false}, {8193, 8192, false}, {huge, 1, false}, {huge / 4, 5, false},
        {1, huge, false},    {8192, 8192, true},  {1, 1, true},     {67'108'864 / 2, 2, false},
    };
    for (const Case& c : cases) {
        MarkupRenderer renderer;
        // The previous bitmap survives a refusal.
        const auto kept = renderer.render(sceneOf({}), 16, 16, nullptr);
        int lookups = 0;
        std::optional<bool> lastHit;
        const auto lookup = [&](bool hit) {
            ++lookups;
            lastHit = hit;
        };
        try {
            // The scene has the same revision as the kept one, so only the size keeps this from
            // being a cache hit.
            const auto surface = renderer.render(sceneOf({}), c.width, c.height, lookup);
            EXPECT_TRUE(c.accepted) << c.width << " x " << c.height;
            EXPECT_EQ(surface->width(), c.width);
            EXPECT_EQ(surface->height(), c.height);
            EXPECT_EQ(surface->bytesPerRow(), c.width * 4);
        } catch (const MarkupRendererError& error) {
            EXPECT_FALSE(c.accepted) << c.width << " x " << c.height;
            // 67108864 / 2 wide passes the size rule but is wider than cairo can draw.
            const auto expected = c.width == 67'108'864 / 2
                                      ? MarkupRendererError::Kind::allocationFailed
                                      : MarkupRendererError::Kind::invalidDimensions;
            EXPECT_EQ(error.kind(), expected) << c.width << " x " << c.height;
            // The same pointer comes back, so a failed render has neither emptied nor replaced the
            // cache entry.
            EXPECT_EQ(renderer.render(sceneOf({}), 16, 16, nullptr), kept);
        }
        // The callback reports one miss even when the size is refused. The 16 x 16 renders pass no
        // callback and so don't add to the count.
        EXPECT_EQ(lookups, 1);
        EXPECT_EQ(lastHit, false);
    }
}

TEST(MarkupRendererTest, AnEmptySceneIsFullyTransparentWithNothingCovered) {
    MarkupRenderer renderer;
    const auto surface = render(renderer, sceneOf({}, std::nullopt, 0), 333, 77);
    const std::uint8_t* bytes = surface->pixels();
    // Scans the memory as one run of 333 * 4 * 77 = 102564 bytes, which relies on rows lying end
    // to end without padding.
    EXPECT_TRUE(std::all_of(bytes, bytes + 333 * 4 * 77, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(surface->coverage().empty());
    EXPECT_EQ(surface->coveredPixelCount(), 0);
}

TEST(MarkupRendererTest, PixelsArePremultipliedBlueGreenRedAlphaInMemory) {
    MarkupRenderer renderer;
    // Maps to about (959.99, 539.99). The dot's radius is 5.4 pixels, so pixel (960, 540) lies
    // wholly inside it and has no antialiasing in its value.
    const MarkupPoint middle(32767, 32767);
    const auto opaque = render(renderer, sceneOf({freehand("a", {middle}, MarkupWidthPreset::thick,
                                                           MarkupColor(10, 20, 30, 255))}));
    EXPECT_EQ(Bitmap{*opaque}.bgra(960, 540), (std::array<int, 4>{30, 20, 10, 255}));

    // Red 200 at alpha 128 is stored as 200 * 128 / 255, about 100.4, and green 100 as about 50.2;
    // the tolerance of 1 leaves room for rounding. Revision 2 keeps the cache from returning the
    // opaque dot.
    const auto halfClear = render(
        renderer,
        sceneOf({freehand("a", {middle}, MarkupWidthPreset::thick, MarkupColor(200, 100, 0, 128))},
                std::nullopt, 2));
    const auto pixel = Bitmap{*halfClear}.bgra(960, 540);
    EXPECT_EQ(pixel[3], 128);
    EXPECT_NEAR(pixel[2], 200 * 128 / 255.0, 1);
    EXPECT_NEAR(pixel[1], 100 * 128 / 255.0, 1);
    EXPECT_EQ(pixel[0], 0);
}

// A horizontal stroke through the middle row, across most of the frame.
MarkupAction horizontalStroke(MarkupWidthPreset width) {
    // In the 1920 wide frame it runs from x = 192 to x = 1728 at y of about 540, so the middle
    // column is far from both round caps.
    return freehand("h", {MarkupPoint(6553, 32767), MarkupPoint(58982, 32767)}, width);
}

TEST(MarkupRendererTest, StrokeWidthsAreTheirFactorOfTheShorterSide) {
    struct Case {
        MarkupWidthPreset preset;
        double pixels;
    };
    const Case cases[] = {{MarkupWidthPreset::thin, 3.24},
                          {MarkupWidthPreset::medium, 6.48},
                          {MarkupWidthPreset::thick, 10.8}};
    for (const Case& c : cases) {
        MarkupRenderer renderer;
        const auto surface = render(renderer, sceneOf({horizontalStroke(c.preset)}));
        const Bitmap bitmap{*surface};
        EXPECT_NEAR(bitmap.coverageAcrossColumn(960), c.pixels, 0.1) << c.pixels;
        // The same in a portrait frame, whose shorter side is its width.
        const auto portrait =
            render(renderer, sceneOf({horizontalStroke(c.preset)}, std::nullopt, 9), 1080, 1920);
        EXPECT_NEAR(Bitmap{*portrait}.coverageAcrossColumn(540), c.pixels, 0.1) << c.pixels;

        // Inside the stroke exactly the colour; clear of its antialiased edge exactly nothing.
        const double centre = 32767.0 / 65535.0 * 1080;
        for (std::int64_t y = 0; y < 1080; ++y) {
            const double distance = std::abs(y + 0.5 - centre);
            if (distance < c.pixels / 2 - 1) {
                EXPECT_EQ(bitmap.bgra(960, y), (std::array<int, 4>{0, 0, 255, 255})) << y;
            }
            if (distance > c.pixels / 2 + 1) {
                EXPECT_TRUE(bitmap.isZero(960, y)) << y;
            }
        }
    }
}

TEST(MarkupRendererTest, DrawnAreasAreWithinTwoPercentOfTheirGeometry) {
    struct Case {
        const char* name;
        MarkupAction action;
        double area;
    };
    const double thick = 10.8;
    // About 1536 pixels, so the stroke's area is near 1536 * 10.8 + 91.6 = 16681. The caps matter
    // little there, but the dot consists of nothing else.
    const double length = (58982.0 - 6553.0) / 65535.0 * 1920;
    const double ringRadius = 16384.0 / 65535.0 * 1080;
    const Case cases[] = {
        // A stroke is its length times its width plus its two round caps.
        {"stroke", horizontalStroke(MarkupWidthPreset::thick),
         length * thick + std::numbers::pi * thick * thick / 4},
        {"dot", freehand("d", {MarkupPoint(32767, 32767)}), std::numbers::pi * thick * thick / 4},
        // A circle is a ring, not a disc.
        {"ring", circle("c", MarkupPoint(32767, 32767), 16384),
         2 * std::numbers::pi * ringRadius * thick},
    };
    for (const Case& c : cases) {
        MarkupRenderer renderer;
        const auto surface = render(renderer, sceneOf({c.action}));
        EXPECT_NEAR(Bitmap{*surface}.coveredArea(), c.area, c.area * 0.02) << c.name;
    }
}

TEST(MarkupRendererTest, PointsMapOntoTheFrameWithTheFarEdgeAt65535) {
    MarkupRenderer renderer;
    // A dot at (65535, 0) is centred on the top-right corner (1920, 0): only its quarter shows.
    const auto corner = render(renderer, sceneOf({freehand("d", {MarkupPoint(65535, 0)})}));
    const Bitmap bitmap{*corner};
    EXPECT_EQ(bitmap.bgra(1919, 0), (std::array<int, 4>{0, 0, 255, 255}));
    // The far corner of this pixel, (1916, 3), is 5 pixels from the frame's corner and so still
    // within the radius of 5.4. The two empty pixels checked next begin 7 pixels away.
    EXPECT_EQ(bitmap.bgra(1916, 2), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_TRUE(bitmap.isZero(1919, 7));
    EXPECT_TRUE(bitmap.isZero(1912, 0));
    // A quarter of the dot is only about 22.9 pixels, mostly near an edge, so the tolerance is
    // wider than for whole shapes.
    const double quarter = std::numbers::pi * 5.4 * 5.4 / 4;
    EXPECT_NEAR(bitmap.coveredArea(), quarter, quarter * 0.05);

    // A circle of radius 65535 has the shorter side as its radius: 1080 pixels about
    // (960, 540), so its ring crosses the top row at x = 960 ± 935.
    const auto ring =
        render(renderer, sceneOf({circle("c", MarkupPoint(32767, 32767), 65535)}, std::nullopt, 2));
    const Bitmap big{*ring};
    EXPECT_TRUE(big.isZero(960, 540));
    EXPECT_TRUE(big.isZero(960, 0));
    // The top row cuts the ring at a slant, so its 10.8 pixels spread over about 12.5 along the
    // row. Columns 24 and 1895 are at the middle of that stretch; the empty columns below are
    // about nine or ten pixels off it, on both sides.
    for (const std::int64_t x : {24, 1895})
        EXPECT_EQ(big.alpha(x, 0), 255) << x;
    for (const std::int64_t x : {15, 34, 1886, 1905})
        EXPECT_TRUE(big.isZero(x, 0)) << x;
}

TEST(MarkupRendererTest, CirclesAreRingsAndAnEmptyFreehandDrawsNothing) {
    MarkupRenderer renderer;
    const double cx = 32767.0 / 65535.0 * 1920;
    const double cy = 32767.0 / 65535.0 * 1080;
    const double radius = 16384.0 / 65535.0 * 1080;
    const auto surface = render(
        renderer, sceneOf({circle("c", MarkupPoint(32767, 32767), 16384), freehand("e", {})}));
    const Bitmap bitmap{*surface};
    // Truncates to the pixel holding the position: cx + radius is about 1229.99 and gives column
    // 1229, whose centre is within half a pixel of the ring's middle line.
    const auto x = [&](double offset) { return static_cast<std::int64_t>(cx + offset); };
    const auto y = static_cast<std::int64_t>(cy);
    EXPECT_TRUE(bitmap.isZero(x(0), y));
    // The ring reaches 5.4 pixels to either side of its radius, so 8 pixels inward or outward is
    // past the antialiased edge as well.
    EXPECT_TRUE(bitmap.isZero(x(radius - 8), y));
    EXPECT_EQ(bitmap.alpha(x(radius), y), 255);
    EXPECT_EQ(bitmap.alpha(x(-radius), y), 255);
    EXPECT_TRUE(bitmap.isZero(x(radius + 8), y));

    // A circle of radius 0 has no ring.
    const auto none =
        render(renderer, sceneOf({circle("z", MarkupPoint(32767, 32767), 0), freehand("e", {})},
                                 std::nullopt, 3));
    EXPECT_EQ(Bitmap{*none}.coveredArea(), 0);
}

TEST(MarkupRendererTest, ATranslucentStrokeThatCrossesItselfIsLaidOnOnce) {
    MarkupRenderer renderer;
    // An X drawn in one stroke: down-right, up, down-left.
    const auto cross = freehand("x",
                                {MarkupPoint(13107, 13107), MarkupPoint(52428, 52428),
                                 MarkupPoint(52428, 13107), MarkupPoint(13107, 52428)},
                                MarkupWidthPreset::thick, MarkupColor(0, 0, 255, 128));
    // Blending the stroke piece by piece would give about 128 + 128 * 127 / 255 = 192 at the
    // crossing, so an alpha of 128 there shows one pass over the whole path.
    const auto surface = render(renderer, sceneOf({cross}));
    const Bitmap bitmap{*surface};
    // Where it crosses (the frame's centre) it is as translucent as anywhere else on it.
    EXPECT_EQ(bitmap.alpha(960, 540), 128);
    // A point on the first diagonal alone: a third of the way from (384, 216) to (1536, 864). The
    // other diagonal passes column 768 at row 648.
    EXPECT_EQ(bitmap.alpha(768, 432), 128);
}

TEST(MarkupRendererTest, TheActionInProgressLiesOnTopOfCompletedOnes) {
    MarkupRenderer renderer;
    const auto completed = freehand("done", {MarkupPoint(0, 32767), MarkupPoint(65535, 32767)},
                                    MarkupWidthPreset::thick, MarkupColor(255, 0, 0, 255));
    const auto active = freehand("live", {MarkupPoint(32767, 0), MarkupPoint(32767, 65535)},
                                 MarkupWidthPreset::thick, MarkupColor(0, 255, 0, 255));
    const auto later = freehand("more", {MarkupPoint(0, 16384), MarkupPoint(65535, 16384)},
                                MarkupWidthPreset::thick, MarkupColor(0, 0, 255, 255));
    const auto surface = render(renderer, sceneOf({completed, later}, active));
    const Bitmap bitmap{*surface};
    // The vertical green stroke wins at both crossings, over red at row 540 and over blue at row
    // 270, so it lies above the last completed action too. Column 200 is away from it and shows
    // the red unchanged.
    EXPECT_EQ(bitmap.bgra(960, 540), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(bitmap.bgra(960, 270), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(bitmap.bgra(200, 540), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST(MarkupRendererTest, TheCoverageHoldsEveryDrawnPixelAndLittleElse) {
    MarkupRenderer renderer;
    // The shapes on the corners are partly outside the frame, which tests the coverage where it is
    // clipped at the right and bottom edges.
    const auto surface =
        render(renderer, sceneOf({freehand("a", {MarkupPoint(1000, 1000), MarkupPoint(30000, 20000),
                                                 MarkupPoint(64000, 2000)}),
                                  circle("c", MarkupPoint(65535, 65535), 8000),
                                  freehand("d", {MarkupPoint(0, 65535)})}));
    const Bitmap bitmap{*surface};
    // One flag for each pixel, filled from the bands so that the drawn pixels can be looked up
    // afterwards.
    std::vector<std::uint8_t> inside(static_cast<std::size_t>(frameWidth * frameHeight));
    int previousBottom = 0;
    for (const auto& band : surface->coverage()) {
        // Bands run downwards and may touch but not overlap; bottom and right are exclusive, as
        // the fill loops show.
        EXPECT_GE(band.top, previousBottom);
        EXPECT_LT(band.top, band.bottom);
        previousBottom = band.bottom;
        int previousRight = -1;
        for (const auto& span : band.spans) {
            // Strictly greater, so two spans of a band can't touch: neighbours have to be joined
            // into one. Starting from -1 lets the first span begin at 0.
            EXPECT_GT(span.left, previousRight);
            EXPECT_LT(span.left, span.right);
            previousRight = span.right;
            for (int y = band.top; y < band.bottom; ++y) {
                for (int x = span.left; x < span.right; ++x)
                    inside[static_cast<std::size_t>(y * frameWidth + x)] = 1;
            }
        }
    }
    std::int64_t drawn = 0;
    for (std::int64_t y = 0; y < frameHeight; ++y) {
        for (std::int64_t x = 0; x < frameWidth; ++x) {
            if (bitmap.isZero(x, y))
                continue;
            ++drawn;
            // The check goes one way only: a covered pixel may be empty, but a drawn pixel outside
            // the coverage stops the test at the first one found.
            ASSERT_TRUE(inside[static_cast<std::size_t>(y * frameWidth + x)]) << x << ", " << y;
        }
    }
    EXPECT_GT(drawn, 0);
    // Tiles of 16 pixels around strokes about 11 wide: a few times what is drawn, a small part
    // of the frame.
    EXPECT_LT(surface->coveredPixelCount(), drawn * 5);
    EXPECT_LT(surface->coveredPixelCount(), frameWidth * frameHeight / 5);
}

TEST(MarkupRendererTest, EveryRevisionDrawsWhatAFreshRendererDraws) {
    // One renderer through a recording's revisions, reusing what it kept (the completed
    // actions, the memory of bitmaps let go of, memory made ready ahead) against a new renderer
    // for each snapshot.
    const MarkupColor translucent(20, 200, 90, 140);
    const auto a = freehand(
        "a", {MarkupPoint(3000, 3000), MarkupPoint(30000, 40000), MarkupPoint(60000, 5000)});
    const auto b =
        circle("b", MarkupPoint(20000, 30000), 9000, MarkupWidthPreset::medium, translucent);
    // Each longer path repeats the points of the shorter ones and adds to the end, as a stroke
    // does while it is being drawn. With nine points the last is (42000, 26000), still in range.
    const auto growing = [&](int points) {
        std::vector<MarkupPoint> path;
        for (int i = 0; i < points; ++i)
            path.emplace_back(10000 + i * 4000, 50000 - i * 3000);
        return freehand("c", path, MarkupWidthPreset::thin, translucent);
    };
    struct Step {
        MarkupSceneSnapshot scene;
        std::int64_t width;
        std::int64_t height;
    };
    // The steps let a live stroke grow, complete it, drop completed actions, empty the scene and
    // swap the order of two overlapping shapes. Revision 10 appears twice, but at another size, so
    // no step is answered from the cache.
    const Step steps[] = {
        {sceneOf({a, b}, std::nullopt, 1), 640, 360},
        {sceneOf({a, b}, growing(1), 2), 640, 360},
        {sceneOf({a, b}, growing(5), 3), 640, 360},
        {sceneOf({a, b}, growing(9), 4), 640, 360},
        {sceneOf({a, b, growing(9)}, std::nullopt, 5), 640, 360},
        {sceneOf({a}, std::nullopt, 6), 640, 360},
        {sceneOf({a}, growing(3), 7), 640, 360},
        {sceneOf({}, growing(3), 8), 640, 360},
        {sceneOf({}, std::nullopt, 9), 640, 360},
        {sceneOf({b, a}, std::nullopt, 10), 640, 360},
        {sceneOf({b, a}, growing(2), 10), 500, 300},
        {sceneOf({b, a}, growing(2), 11), 640, 360},
    };
    MarkupRenderer renderer;
    // Memory of another size is let go of for that of the size drawn.
    renderer.stockSpareMemory(500, 300, MarkupRenderer::makeSpareMemory(500, 300));
    for (int i = 0; i < 2; ++i)
        renderer.stockSpareMemory(640, 360, MarkupRenderer::makeSpareMemory(640, 360));
    // While a bitmap is held here the renderer can't draw into its memory again. A reuse that came
    // too early would need two live owners, which this makes possible to notice.
    std::vector<std::shared_ptr<const MarkupRenderedSurface>> held;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        const auto surface = render(renderer, step.scene, step.width, step.height);
        MarkupRenderer fresh;
        const auto expected = render(fresh, step.scene, step.width, step.height);
        // 640 * 4 * 360 = 921600 bytes for most steps. Comparing all of them also catches remains
        // of an earlier drawing in reused memory, outside the new strokes.
        const auto bytes = static_cast<std::size_t>(step.width * 4 * step.height);
        EXPECT_EQ(std::memcmp(surface->pixels(), expected->pixels(), bytes), 0) << "step " << i;
        EXPECT_EQ(surface->coverage(), expected->coverage()) << "step " << i;
        // A composition holds every third bitmap a while; the others go back at once.
        if (i % 3 == 0)
            held.push_back(surface);
        if (held.size() > 2)
            held.erase(held.begin());
    }
}

} // namespace
} // namespace wexi
