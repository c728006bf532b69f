#include "Platform/X11/XRegion.hpp"
#include "Platform/X11/XWindowStack.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

TEST(XRegion, AddingAndSubtractingKeepsTheArea) {
    XRegion region({0, 0, 100, 100});
    region.add({50, 50, 100, 100}); // overlaps a quarter of the first
    EXPECT_EQ(region.area(), 100 * 100 * 2 - 50 * 50);
    region.subtract({25, 25, 50, 50}); // a hole in the middle of the overlap's corner
    EXPECT_EQ(region.area(), 100 * 100 * 2 - 50 * 50 - 50 * 50);
    EXPECT_EQ(region.bounds(), (X11Rect{0, 0, 150, 150}));
    EXPECT_EQ(region.intersection({0, 0, 10, 10}).area(), 100);
    // The pieces never overlap: their areas add up to the whole.
    std::int64_t sum = 0;
    for (const X11Rect& a : region.rects()) {
        sum += a.area();
        for (const X11Rect& b : region.rects()) {
            if (&a != &b) {
                EXPECT_FALSE(a.intersects(b));
            }
        }
    }
    EXPECT_EQ(sum, region.area());
    region.subtract({-10, -10, 500, 500});
    EXPECT_TRUE(region.isEmpty());
}

XStackedWindow window(std::uint32_t id, X11Rect frame, bool translucent = false) {
    XStackedWindow w;
    w.window = id;
    w.frame = frame;
    w.isMapped = true;
    w.isTranslucent = translucent;
    return w;
}

const auto excludeTen = [](const XStackedWindow& w) { return w.window >= 10; };

TEST(XCompositionPlan, OnlyPixelsWhoseTopWindowIsLeftOutAreComposedAgain) {
    const X11Rect screen{0, 0, 400, 300};
    // Bottom to top: an application window, the host's window over it, another application's
    // window over part of the host's.
    const std::vector<XStackedWindow> stack = {
        window(1, {0, 0, 200, 200}),
        window(10, {100, 100, 200, 100}),
        window(2, {250, 100, 100, 50}),
    };
    const XCompositionPlan plan = planComposition(stack, screen, excludeTen);
    // The host's window less what window 2 hides of it.
    EXPECT_EQ(plan.holes.area(), 200 * 100 - 50 * 50);
    ASSERT_EQ(plan.sources.size(), 1u);
    EXPECT_EQ(plan.sources[0].window, 1u);
    EXPECT_EQ(plan.sources[0].area.area(), 100 * 100);
    // Where window 1 does not reach, the background shows.
    EXPECT_EQ(plan.background.area(), plan.holes.area() - 100 * 100);
}

TEST(XCompositionPlan, NothingToDoWithoutLeftOutWindowsInTheCapture) {
    const std::vector<XStackedWindow> stack = {window(1, {0, 0, 100, 100}),
                                               window(10, {500, 500, 50, 50})};
    EXPECT_TRUE(planComposition(stack, {0, 0, 400, 300}, excludeTen).holes.isEmpty());
    XStackedWindow unmapped = window(11, {0, 0, 100, 100});
    unmapped.isMapped = false;
    EXPECT_TRUE(planComposition({unmapped}, {0, 0, 400, 300}, excludeTen).holes.isEmpty());
}

TEST(XCompositionPlan, ATranslucentWindowIsPaintedOverWhatLiesBeneathIt) {
    const std::vector<XStackedWindow> stack = {
        window(1, {0, 0, 100, 100}),
        window(2, {0, 0, 100, 100}, true),
        window(10, {0, 0, 100, 100}),
    };
    const XCompositionPlan plan = planComposition(stack, {0, 0, 400, 300}, excludeTen);
    ASSERT_EQ(plan.sources.size(), 2u);
    EXPECT_EQ(plan.sources[0].window, 1u); // bottom first
    EXPECT_EQ(plan.sources[1].window, 2u);
    EXPECT_TRUE(plan.sources[1].blends);
    EXPECT_TRUE(plan.background.isEmpty());
}

TEST(XWindowStack, RestackingFollowsTheServersEvents) {
    XWindowStack stack;
    stack.reset({window(1, {}), window(2, {}), window(3, {})});
    const auto order = [&stack] {
        std::vector<std::uint32_t> ids;
        for (const XStackedWindow& w : stack.bottomToTop())
            ids.push_back(w.window);
        return ids;
    };
    stack.configured(1, {5, 5, 10, 10}, 3, false); // raised above 3
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{2, 3, 1}));
    stack.configured(1, {5, 5, 10, 10}, 0, false); // lowered to the bottom
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{1, 2, 3}));
    stack.circulated(1, true);
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{2, 3, 1}));
    stack.created(4, {0, 0, 1, 1}, false);
    stack.reparentedAway(2, 4); // a manager put window 2 into its new frame 4
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{3, 1, 4}));
    EXPECT_EQ(stack.find(4)->reparentedClient, 2u);
    EXPECT_TRUE(stack.destroyed(1));
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{3, 4}));
}

} // namespace
} // namespace wexi
