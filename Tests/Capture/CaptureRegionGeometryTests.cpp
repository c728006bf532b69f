/*
 * Checks the arithmetic that takes a capture region from a user's drag to whole pixels, and the
 * related sizing of the camera bubble and choice of display. Regions are given in points;
 * pixelAlignedRegion turns them into a source rectangle in points and an output size in pixels.
 * Most region cases are table rows run through one loop, with a trace that names the failing row.
 * Rectangles are compared through sameRect, which allows for rounding, while pixel sizes are
 * compared exactly. The display tests cover filtering by id and the order of fallbacks.
 */
#include "RecorderMacCore/Capture/CameraBubbleGeometry.hpp"
#include "RecorderMacCore/Capture/CaptureDisplaySelection.hpp"
#include "RecorderMacCore/Capture/CaptureRegionGeometry.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// NaN makes every ordering comparison false, so a check that merely rejects values below or above
// a limit would let it through.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

::testing::AssertionResult sameRect(const CaptureRect& actual, const CaptureRect& expected) {
    // The tolerance absorbs rounding in values such as 2/3 that have no exact binary form. A NaN
    // on either side makes the comparison false, so a NaN result cannot pass as equal.
    const auto close = [](double a, double b) { return std::fabs(a - b) <= 1e-9; };
    if (close(actual.minX(), expected.minX()) && close(actual.minY(), expected.minY()) &&
        close(actual.width(), expected.width()) && close(actual.height(), expected.height())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "(" << actual.minX() << ", " << actual.minY() << ", " << actual.width() << ", "
           << actual.height() << ") instead of (" << expected.minX() << ", " << expected.minY()
           << ", " << expected.width() << ", " << expected.height() << ")";
}

struct ValidityCase {
    // The rectangle keeps its size as stored, possibly negative, and the trace prints that stored
    // size.
    CaptureRect region;
    CaptureSize display;
    bool valid;
};

TEST(CaptureRegionGeometryTest, ARegionIsValidOnlyOnItsDisplay) {
    const CaptureSize display{1512, 982};
    // Three rows show the rule for negative sizes on a display 1512 wide. From x 150 with width
    // -200 the region spans -50 to 150: the stored origin and far edge are both on the display, so
    // it is valid. From -10 the stored origin is already outside. From 1513 with width -10 the far
    // edge is 1513, one point too far.
    const ValidityCase cases[] = {
        {{0, 0, 1512, 982}, display, true}, // right and bottom edges touched
        {{1, 0, 1512, 982}, display, false},
        {{0, 1, 1512, 982}, display, false},
        {{0, 0, 0, 10}, display, false},
        {{0, 0, 10, 0}, display, false},
        {{0, 0, 10, 10}, {0, 0}, false},
        {{0, 0, 10, 10}, {-100, 100}, false},
        {{-0.1, 0, 10, 10}, display, false},
        {{0, 0, notANumber, 10}, display, false},
        {{0, 0, 10, 10}, {infinity, 982}, false},
        {{infinity, 0, 10, 10}, display, false},
        {{1511.7, 981.7, 0.3, 0.3}, display, true},
        // A negative size reaches back from the stored origin; only the stored origin and the
        // standardised far edge must be on the display, so reaching past the left or top edge
        // is valid (alignment cuts it) while reaching past the right or bottom edge is not.
        {{100, 100, -50, -50}, display, true},
        {{10, 0, -50, 20}, display, true},
        {{0, 10, 20, -50}, display, true},
        {{150, 0, -200, 100}, display, true},
        {{-10, 0, -50, 20}, display, false},
        {{1512, 982, -1600, -1000}, display, true},
        {{1513, 0, -10, 10}, display, false},
    };
    for (const ValidityCase& test : cases) {
        SCOPED_TRACE(::testing::Message()
                     << test.region.x << ", " << test.region.y << ", " << test.region.storedWidth
                     << ", " << test.region.storedHeight << " on " << test.display.width << " x "
                     << test.display.height);
        EXPECT_EQ(CaptureRegionGeometry::isValid(test.region, test.display), test.valid);
    }
}

// Region, display and source are in points, output in pixels. Where the scale is usable, output is
// source times scale, as in 300 x 2 = 600.
struct AlignmentCase {
    CaptureRect region;
    CaptureSize display;
    double scale;
    CaptureRect source;
    CaptureSize output;
};

TEST(CaptureRegionGeometryTest, ARegionSnapsToThePixelGridWithAnEvenSize) {
    // In pixels, the origin is rounded up and the size down to an even number. First row at scale
    // 2: x 100.25 is 200.5 pixels, raised to 201, which is 100.5 points; width 300.3 is 600.6
    // pixels, cut to 600; height 200.7 is 401.4, cut to 401 and then to 400, which is 200 points.
    // The rows with scale 0.5 and NaN give the same result as scale 1.
    const AlignmentCase cases[] = {
        {{100.25, 50.5, 300.3, 200.7}, {1512, 982}, 2, {100.5, 50.5, 300, 200}, {600, 400}},
        {{10.3, 10.3, 99.9, 99.9}, {1920, 1080}, 1, {11, 11, 98, 98}, {98, 98}},
        {{0.2, 0.7, 100, 100}, {800, 600}, 1.5, {2.0 / 3.0, 4.0 / 3.0, 100, 100}, {150, 150}},
        // Whole displays: the pixel size rounded down to even.
        {{0, 0, 1512, 982}, {1512, 982}, 2, {0, 0, 1512, 982}, {3024, 1964}},
        {{0, 0, 1366, 768}, {1366, 768}, 1, {0, 0, 1366, 768}, {1366, 768}},
        {{0, 0, 1367, 769}, {1367, 769}, 1, {0, 0, 1366, 768}, {1366, 768}},
        {{0, 0, 1366, 768}, {1366, 768}, 0.5, {0, 0, 1366, 768}, {1366, 768}},
        {{0, 0, 1366, 768}, {1366, 768}, notANumber, {0, 0, 1366, 768}, {1366, 768}},
        // Too small for two pixels: raised to two.
        {{10, 10, 0.3, 0.3}, {1512, 982}, 2, {10, 10, 1, 1}, {2, 2}},
        // The origin's move to the right does not shorten the size.
        {{10.5, 0, 20, 20}, {1920, 1080}, 1, {11, 0, 20, 20}, {20, 20}},
        // The room to the display's edge does.
        {{1900, 1000, 100, 100}, {1920, 1080}, 1, {1900, 1000, 20, 80}, {20, 80}},
        // A negative size is aligned from the standardised rectangle.
        {{300, 200, -100, -50}, {1920, 1080}, 1, {200, 150, 100, 50}, {100, 50}},
        // Reaching left of or above the display: the origin is raised to the edge and the size
        // kept, so what is recorded starts at the edge.
        {{150, 0, -200, 100}, {1920, 1080}, 1, {0, 0, 200, 100}, {200, 100}},
        {{0, 40, 100, -60}, {1920, 1080}, 2, {0, 0, 100, 60}, {200, 120}},
    };
    for (const AlignmentCase& test : cases) {
        SCOPED_TRACE(::testing::Message()
                     << test.region.x << ", " << test.region.y << ", " << test.region.storedWidth
                     << ", " << test.region.storedHeight << " at scale " << test.scale);
        const PixelAlignedCaptureRegion aligned =
            CaptureRegionGeometry::pixelAlignedRegion(test.region, test.display, test.scale);
        // The source may hold thirds of a point at scale 1.5, so it needs the tolerance; the
        // output is a whole number of pixels and must match exactly.
        EXPECT_TRUE(sameRect(aligned.sourceRect, test.source));
        EXPECT_EQ(aligned.outputSize, test.output);
    }
}

TEST(CaptureRegionGeometryTest, ASliverAtAnEdgeOrCornerIsKeptOnTheDisplay) {
    const CaptureSize display{1512, 982};
    // Slivers of a third of a point and less along each edge and in each corner; their aligned
    // origins round onto or past the last pixel.
    const std::vector<CaptureRect> slivers = {
        {1511.8, 400, 0.2, 100},   // right edge
        {700, 981.8, 100, 0.2},    // bottom edge
        {1511.9, 981.9, 0.1, 0.1}, // bottom-right corner
        {1511.7, 0, 0.3, 0.3},     // top-right corner
        {0, 981.7, 0.3, 0.3},      // bottom-left corner
        {0, 0, 0.3, 0.3},          // top-left corner
        {0, 400, 0.2, 100},        // left edge
        {700, 0, 100, 0.2},        // top edge
        {1511.0001, 981.0001, 0.9999, 0.9999},
        {1512, 982, 0.0000001, 0.0000001},
    };
    // Scale 1.5 matters because 982 points become 1473 pixels, an odd count, so the last
    // even-sized area cannot be found by assuming an even display height.
    for (const double scale : {1.0, 1.5, 2.0, 3.0}) {
        for (const CaptureRect& sliver : slivers) {
            SCOPED_TRACE(::testing::Message()
                         << sliver.x << ", " << sliver.y << ", " << sliver.storedWidth << ", "
                         << sliver.storedHeight << " at scale " << scale);
            const PixelAlignedCaptureRegion aligned =
                CaptureRegionGeometry::pixelAlignedRegion(sliver, display, scale);
            const CaptureRect& source = aligned.sourceRect;
            EXPECT_GE(source.minX(), 0);
            EXPECT_GE(source.minY(), 0);
            // The far edge is checked in pixels against the whole pixels the display has. The
            // small allowance covers the division by the scale and the multiplication back.
            EXPECT_LE(source.maxX() * scale, std::floor(display.width * scale) + 1e-9);
            EXPECT_LE(source.maxY() * scale, std::floor(display.height * scale) + 1e-9);
            EXPECT_GE(aligned.outputSize.width, 2);
            EXPECT_GE(aligned.outputSize.height, 2);
            // Both sizes must be even and, by the checks above, at least two, even where the
            // sliver covers less than one pixel.
            EXPECT_EQ(std::fmod(aligned.outputSize.width, 2), 0);
            EXPECT_EQ(std::fmod(aligned.outputSize.height, 2), 0);
            // Source and output must describe the same number of pixels. Clamping one without the
            // other near an edge would break this.
            EXPECT_NEAR(source.width() * scale, aligned.outputSize.width, 1e-9);
            EXPECT_NEAR(source.height() * scale, aligned.outputSize.height, 1e-9);
            // Still on a pixel boundary.
            EXPECT_NEAR(source.minX() * scale, std::round(source.minX() * scale), 1e-9);
            EXPECT_NEAR(source.minY() * scale, std::round(source.minY() * scale), 1e-9);
        }
    }
    // At scale 2, x 1511.9 is 3023.8 pixels and rounds up to 3024, the display's full width,
    // leaving no room. The origin moves back to 3022 so that two pixels fit, which is 1511 points.
    // Likewise y goes from 1964 to 1962, or 981.
    const PixelAlignedCaptureRegion corner =
        CaptureRegionGeometry::pixelAlignedRegion({1511.9, 981.9, 0.1, 0.1}, display, 2);
    EXPECT_TRUE(sameRect(corner.sourceRect, {1511, 981, 1, 1}));
    EXPECT_EQ(corner.outputSize, (CaptureSize{2, 2}));
}

TEST(CaptureRegionGeometryTest, MovingKeepsTheSizeAndStaysInBounds) {
    const CaptureRect bounds{0, 0, 500, 500};
    // The move would put x at 470 and the right edge at 570; x is pulled back to 500 - 100 = 400
    // and the width stays 100.
    EXPECT_TRUE(sameRect(CaptureRegionGeometry::moved({450, 10, 100, 50}, {20, 0}, bounds),
                         {400, 10, 100, 50}));
    // The exception to keeping the size: a width of 600 cannot fit in 500, so it is cut to the
    // bounds.
    EXPECT_TRUE(
        sameRect(CaptureRegionGeometry::moved({0, 0, 600, 50}, {0, 0}, bounds), {0, 0, 500, 50}));
    // Both coordinates would turn negative, -20 and -30, and stop at 0.
    EXPECT_TRUE(sameRect(CaptureRegionGeometry::moved({10, 10, 100, 50}, {-30, -40}, bounds),
                         {0, 0, 100, 50}));
    // The limits are those of the bounds, not zero: (15, 15) lies on neither axis within bounds
    // that begin at 100.
    EXPECT_TRUE(
        sameRect(CaptureRegionGeometry::moved({10, 10, 100, 50}, {5, 5}, {100, 100, 300, 300}),
                 {100, 100, 100, 50}));
}

TEST(CaptureRegionGeometryTest, DraggingAnchorsTheStartAndAppliesTheMinimumOnlyWhenFinal) {
    const CaptureRect bounds{0, 0, 500, 500};
    // The drag runs up and to the left, so the start is the bottom-right corner. The 10 x 5
    // rectangle grows away from it to 40 x 40, from 60 to 100 on both axes.
    EXPECT_TRUE(
        sameRect(CaptureRegionGeometry::selectionRect({100, 100}, {90, 95}, bounds, {40, 40}, true),
                 {60, 60, 40, 40}));
    // The same drag while still in progress keeps its true 10 x 5 size.
    EXPECT_TRUE(sameRect(
        CaptureRegionGeometry::selectionRect({100, 100}, {90, 95}, bounds, {40, 40}, false),
        {90, 95, 10, 5}));
    // Dragged down and to the right, the start is the top-left corner and stays at (100, 100). In
    // the case after this one, growing from 490 would reach 530, so the rectangle shifts back by
    // 30 to 460.
    EXPECT_TRUE(sameRect(
        CaptureRegionGeometry::selectionRect({100, 100}, {110, 105}, bounds, {40, 40}, true),
        {100, 100, 40, 40}));
    // Enlarged past the bounds: pushed back inside.
    EXPECT_TRUE(sameRect(
        CaptureRegionGeometry::selectionRect({490, 490}, {495, 495}, bounds, {40, 40}, true),
        {460, 460, 40, 40}));
}

TEST(CameraBubbleGeometryTest, SizesFollowTheInsetAndTheCapture) {
    // The inset counts on both sides: 240 + 2 x 16 = 272.
    EXPECT_EQ(CameraBubbleGeometry::minimumSelectionSize(240, 16), (CaptureSize{272, 272}));
    EXPECT_EQ(CameraBubbleGeometry::renderedSize(240, {1920, 1080}, 16), 240);
    // The smaller side less both insets limits the size: 200 - 32 = 168 here and 100 - 32 = 68 in
    // the next case. A capture of 20 would leave -12, so the result is held at 2; a requested size
    // of 1 is raised to 2 as well.
    EXPECT_EQ(CameraBubbleGeometry::renderedSize(240, {200, 1080}, 16), 168);
    EXPECT_EQ(CameraBubbleGeometry::renderedSize(240, {1920, 100}, 16), 68);
    EXPECT_EQ(CameraBubbleGeometry::renderedSize(240, {20, 20}, 16), 2);
    EXPECT_EQ(CameraBubbleGeometry::renderedSize(1, {1920, 1080}, 16), 2);
}

TEST(CameraBubbleGeometryTest, AFrameIsHeldInsideTheInsetBounds) {
    const CaptureRect bounds{0, 0, 1000, 800};
    EXPECT_TRUE(sameRect(CameraBubbleGeometry::constrainedFrame({100, 100, 200, 200}, bounds, 16),
                         {100, 100, 200, 200}));
    // The inset bounds run from 16 to 984 across and 16 to 784 down. x is raised to 16, and y
    // drops to 784 - 200 = 584 so that the bottom edge fits.
    EXPECT_TRUE(sameRect(CameraBubbleGeometry::constrainedFrame({-50, 700, 200, 200}, bounds, 16),
                         {16, 584, 200, 200}));
    EXPECT_TRUE(sameRect(CameraBubbleGeometry::constrainedFrame({900, 5, 200, 200}, bounds, 16),
                         {784, 16, 200, 200}));
    // Too large for the inset bounds: at their top-left corner, size kept.
    EXPECT_TRUE(sameRect(CameraBubbleGeometry::constrainedFrame({300, 300, 1200, 900}, bounds, 16),
                         {16, 16, 1200, 900}));
    // The inset is added to the origin of the bounds, giving 200 + 10 and 300 + 10.
    EXPECT_TRUE(
        sameRect(CameraBubbleGeometry::constrainedFrame({0, 0, 100, 100}, {200, 300, 500, 500}, 10),
                 {210, 310, 100, 100}));
}

// Builds the same descriptor for the same id, which lets the tests below compare whole lists. Only
// id 1 gets true in the fourth field.
CaptureDisplayDescriptor display(std::uint32_t id) {
    return {id, "Display " + std::to_string(id), {1920, 1080}, id == 1, false};
}

TEST(CaptureDisplaySelectionTest, SecondaryMirrorsAreLeftOutInOrder) {
    const std::vector<CaptureDisplayDescriptor> displays = {display(4), display(2), display(9),
                                                            display(1)};
    // Display 2 is removed, while 7 is not in the list and has no effect. The remaining displays
    // keep their given order and are not sorted by id.
    EXPECT_EQ(CaptureDisplaySelection::eligible(displays, {2, 7}),
              (std::vector<CaptureDisplayDescriptor>{display(4), display(9), display(1)}));
    EXPECT_EQ(CaptureDisplaySelection::eligible(displays, {}), displays);
    EXPECT_TRUE(CaptureDisplaySelection::eligible({}, {1}).empty());
}

TEST(CaptureDisplaySelectionTest, PreferredThenAnchorThenMainThenTheFirst) {
    // The first entry is 5, neither the lowest id nor the main id passed below, so falling back to
    // the first is distinguishable from the other choices.
    const std::vector<CaptureDisplayDescriptor> available = {display(5), display(3), display(1)};
    using CaptureDisplaySelection::resolve;
    // An id that is not available is skipped rather than refused: 7 is absent, so the anchor 3 is
    // taken.
    EXPECT_EQ(resolve(7, 3, 1, available), 3u);
    EXPECT_EQ(resolve(5, 3, 1, available), 5u);
    EXPECT_EQ(resolve(std::nullopt, std::nullopt, 1, available), 1u);
    // With no main id passed, the result is the first display and not display 1, so the flag set
    // by display() plays no part in the choice.
    EXPECT_EQ(resolve(7, 8, std::nullopt, available), 5u);
    EXPECT_EQ(resolve(7, 8, 9, available), 5u);
    // With nothing available, even ids that are given yield no display.
    EXPECT_EQ(resolve(7, 3, 1, {}), std::nullopt);
    EXPECT_EQ(resolve(std::nullopt, std::nullopt, std::nullopt, {}), std::nullopt);
}

} // namespace
} // namespace wexi
