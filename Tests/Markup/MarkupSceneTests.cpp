/*
 * Checks how a MarkupScene turns batches of drawing operations into finished actions, an open
 * action, a revision and an undo history. A batch passes three gates in order: the form of its id
 * and operation list, then its revisions, then its operations one by one, and a failure at any of
 * them must leave the scene exactly as it was. The fixture holds one scene and sends it batches:
 * next builds the following valid revision, while the refusal helpers compare the scene with a
 * copy taken beforehand. The small builder functions supply operations with fixed defaults, so
 * expected actions can be written out in full.
 */
#include "RecorderMacCore/Markup/MarkupScene.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using Kind = MarkupSceneError::Kind;
using Operations = std::vector<MarkupOperation>;

// Shared by all the builders, so an action produced by begin and end can be compared with one
// built directly.
const MarkupStyle style(MarkupColor(255, 64, 0, 255), MarkupWidthPreset::medium);

// Makes points on the diagonal, so neighbours always differ and none is taken for a repeat of the
// one before. Coordinates wrap at 65536 to stay within 0 to 65535; points(4, 2) runs from (2, 2)
// to (5, 5).
std::vector<MarkupPoint> points(std::size_t count, std::int64_t from = 0) {
    std::vector<MarkupPoint> result;
    for (std::size_t index = 0; index < count; ++index) {
        const auto value = static_cast<std::int64_t>((from + index) % 65536);
        result.emplace_back(value, value);
    }
    return result;
}

// Builds a whole stroke at once, bypassing begin and append. This lets tests hand over strokes
// those operations would not produce, such as one with no points or with 2049.
MarkupAction freehand(std::string id, std::size_t pointCount = 3,
                      std::optional<std::int64_t> startedAt = std::nullopt,
                      std::optional<std::int64_t> endedAt = std::nullopt) {
    return MarkupAction::Freehand{std::move(id), style, points(pointCount), startedAt, endedAt};
}

MarkupAction circle(std::string id, std::int64_t radius = 10,
                    std::optional<std::int64_t> startedAt = std::nullopt,
                    std::optional<std::int64_t> endedAt = std::nullopt) {
    return MarkupAction::Circle{std::move(id), style,     MarkupPoint(100, 100),
                                radius,        startedAt, endedAt};
}

// Starts at (1, 1), which counts as the first point of a stroke. The default first value of append
// is 2, so the two join into one unbroken diagonal.
MarkupOperation begin(std::string id, std::string tool = "freehand",
                      std::optional<std::int64_t> startedAt = std::nullopt) {
    return MarkupOperation::BeginAction{std::move(id), std::move(tool), style, MarkupPoint(1, 1),
                                        startedAt};
}
MarkupOperation append(std::string id, std::size_t count, std::int64_t from = 2) {
    return MarkupOperation::AppendPoints{std::move(id), points(count, from)};
}
MarkupOperation update(std::string id, std::int64_t radius) {
    return MarkupOperation::UpdateCircle{std::move(id), radius};
}
// The point is meant for strokes and the radius for circles; the tests also pass the wrong one on
// purpose to see it refused.
MarkupOperation end(std::string id, std::optional<MarkupPoint> point = std::nullopt,
                    std::optional<std::int64_t> radius = std::nullopt,
                    std::optional<std::int64_t> endedAt = std::nullopt) {
    return MarkupOperation::EndAction{std::move(id), point, radius, endedAt};
}
MarkupOperation complete(MarkupAction action) {
    return MarkupOperation::CompleteAction{std::move(action)};
}
MarkupOperation replace(std::vector<MarkupAction> actions,
                        std::optional<MarkupAction> active = std::nullopt) {
    return MarkupOperation::ReplaceScene{std::move(actions), std::move(active)};
}
MarkupOperation undo() {
    return MarkupOperation::Undo{};
}
MarkupOperation clear() {
    return MarkupOperation::Clear{};
}

// Applies batches with ids b1, b2, ... each moving the revision on by one.
class SceneTest : public ::testing::Test {
protected:
    // Takes the base revision from the scene, so the batch passes the revision check whatever came
    // before. The id has to be new each time, since repeating the last one would make apply skip
    // the operations.
    std::int64_t next(Operations operations) {
        const std::int64_t revision = scene.snapshot().revision;
        return scene.apply(
            {"b" + std::to_string(++batchNumber), revision, revision + 1, std::move(operations)});
    }

    // The batch fails with `kind` and the scene is exactly as before.
    void expectRefused(const MarkupBatch& batch, Kind kind) {
        const MarkupScene before = scene;
        try {
            scene.apply(batch);
            // Records the failure without leaving the function, so the comparison with the copy
            // still runs.
            ADD_FAILURE() << "the batch was applied";
        } catch (const MarkupSceneError& error) {
            EXPECT_EQ(error.kind(), kind);
        }
        EXPECT_TRUE(scene == before);
    }
    void expectNextRefused(Operations operations, Kind kind) {
        const std::int64_t revision = scene.snapshot().revision;
        // The same id can serve for every refusal because a refused batch does not become the last
        // batch. If it did, the second use would count as a repeat and would not throw.
        expectRefused({"refused", revision, revision + 1, std::move(operations)}, kind);
    }

    std::vector<std::string> actionIds() const {
        std::vector<std::string> ids;
        for (const MarkupAction& action : scene.snapshot().actions) {
            ids.push_back(action.id());
        }
        return ids;
    }

    MarkupScene scene;
    int batchNumber = 0;
};

TEST_F(SceneTest, AFreshSceneIsEmpty) {
    EXPECT_EQ(scene.snapshot(), MarkupSceneSnapshot{});
    EXPECT_EQ(scene.lastBatchId(), std::nullopt);
    EXPECT_EQ(scene.undoHistoryCount(), 0u);
}

TEST_F(SceneTest, DrawsAndCompletesFreehandAndCircle) {
    // Three operations in one batch move the revision by one only. The stroke collects (1, 1),
    // then (2, 2) to (5, 5), then (9, 9), six points in all.
    EXPECT_EQ(
        next({begin("s1", "freehand", 10), append("s1", 4), end("s1", MarkupPoint(9, 9), {}, 20)}),
        1);
    // The circle stays open across two batches; its radius goes from 0 to 50 here and to 60 when
    // it ends.
    EXPECT_EQ(next({begin("c1", "circle", 30), update("c1", 50)}), 2);
    ASSERT_TRUE(scene.snapshot().activeAction);
    EXPECT_EQ(scene.snapshot().activeAction->circle()->radius, 50);
    EXPECT_EQ(next({end("c1", std::nullopt, 60, 40)}), 3);

    const MarkupSceneSnapshot& snapshot = scene.snapshot();
    EXPECT_FALSE(snapshot.activeAction);
    ASSERT_EQ(snapshot.actions.size(), 2u);
    std::vector<MarkupPoint> strokePoints = {MarkupPoint(1, 1)};
    for (const MarkupPoint& point : points(4, 2)) {
        strokePoints.push_back(point);
    }
    strokePoints.emplace_back(9, 9);
    EXPECT_EQ(snapshot.actions[0],
              MarkupAction(MarkupAction::Freehand{"s1", style, strokePoints, 10, 20}));
    EXPECT_EQ(snapshot.actions[1],
              MarkupAction(MarkupAction::Circle{"c1", style, MarkupPoint(1, 1), 60, 30, 40}));
    // History grows by one step for each finished action, not for each batch or operation: three
    // batches leave two steps.
    EXPECT_EQ(scene.undoHistoryCount(), 2u);
    EXPECT_EQ(scene.lastBatchId(), "b3");
}

TEST_F(SceneTest, TheLastBatchIdRepeatedChangesNothing) {
    scene.apply({"same", 0, 1, {complete(circle("a"))}});
    const MarkupScene after = scene;
    // Other revisions and operations, even broken ones, are not looked at.
    EXPECT_EQ(scene.apply({"same", 7, 3, {undo(), begin("bad id")}}), 1);
    EXPECT_TRUE(scene == after);

    // Replaces the remembered id; only the latest one is kept, which is why the older id is judged
    // by its revisions afterwards.
    scene.apply({"other", 1, 2, {clear()}});
    // An older id is a new batch again.
    expectRefused({"same", 0, 1, {complete(circle("a"))}}, Kind::revisionConflict);
}

TEST_F(SceneTest, TheBatchFormIsCheckedFirst) {
    // Uses the accepted punctuation as well as letters and a digit, and is exactly as long as an
    // id may be, 250 + 6 characters.
    const std::string longest = std::string(250, 'a') + "Z9-.:_";
    ASSERT_EQ(longest.size(), 256u);
    // In turn: empty, one character too long, a space, a slash, two non-ASCII ids, a tab and an
    // embedded zero byte. The last needs the explicit length, or the string would end before that
    // byte.
    const std::string refusedIds[] = {"",          longest + "a", "a b",   "a/b",
                                      "caf\u00e9", "\u00e4",      "tab\t", std::string("nul\0", 4)};
    for (const std::string& id : refusedIds) {
        // Names the id in a failure message, since the failing check itself sits inside the shared
        // helper.
        SCOPED_TRACE(id);
        // Broken revisions too: the form decides first.
        expectRefused({id, 5, 5, {undo()}}, Kind::invalidMessage);
    }
    expectRefused({"empty", 0, 1, {}}, Kind::invalidMessage);
    // The revisions are wrong here as well, but the empty operation list is reported first.
    expectRefused({"empty", 3, 3, {}}, Kind::invalidMessage);
    // Undo on an empty history is allowed, so only the id is on trial here.
    EXPECT_EQ(scene.apply({longest, 0, 1, {undo()}}), 1);
}

TEST_F(SceneTest, RevisionsMustFollowTheScene) {
    // Revisions may skip numbers: the base has to equal the scene's revision and the new one has
    // to be greater, not exactly one more.
    scene.apply({"to-nine", 0, 9, {complete(circle("a"))}});
    expectRefused({"equal", 9, 9, {undo()}}, Kind::revisionConflict);
    // Even a lone replacement has to ask for a revision above its own base.
    expectRefused({"equal-replace", 9, 9, {replace({})}}, Kind::revisionConflict);
    expectRefused({"behind", 8, 10, {clear()}}, Kind::revisionConflict);
    expectRefused({"ahead", 10, 11, {clear()}}, Kind::revisionConflict);
    expectRefused({"backwards", 9, 4, {clear()}}, Kind::revisionConflict);
    // A replacement among other operations is held to the same rule.
    expectRefused({"replace-and-more", 3, 4, {replace({}), clear()}}, Kind::revisionConflict);
    // The revision check comes before any operation.
    expectRefused({"both", 3, 4, {begin("x", "line")}}, Kind::revisionConflict);
    EXPECT_EQ(scene.apply({"forward", 9, 12, {clear()}}), 12);
}

TEST_F(SceneTest, ALoneReplacementMayStartFromAnOlderRevision) {
    scene.apply({"to-nine", 0, 9, {complete(circle("a"))}});
    // The copy stays at revision 9, so the second replacement can be tried from the same state
    // after the first has changed the scene.
    MarkupScene copy = scene;
    // The result is the larger of the requested revision and the current one plus one: max(4, 10)
    // = 10, so the scene never moves backwards.
    EXPECT_EQ(scene.apply({"r1", 3, 4, {replace({circle("b")})}}), 10);
    EXPECT_EQ(scene.snapshot().actions, std::vector<MarkupAction>{circle("b")});
    // Here the requested revision is the larger: max(20, 10) = 20.
    EXPECT_EQ(copy.apply({"r2", 3, 20, {replace({})}}), 20);
    EXPECT_EQ(scene.apply({"r3", 10, 11, {replace({})}}), 11);
    // The base may be older than the scene but not newer; the scene is at 11 and the batch claims
    // 12.
    expectRefused({"r4", 12, 13, {replace({})}}, Kind::revisionConflict);
}

TEST_F(SceneTest, TheLargestRevisionHasNoSuccessor) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(scene.apply({"to-max", 0, largest, {complete(circle("a"))}}), largest);
    // A lone replacement would move past the largest revision.
    expectRefused({"replace", 0, 1, {replace({})}}, Kind::revisionConflict);
    // Asking for the largest revision does not help: the scene is already there, and the next one
    // would overflow.
    expectRefused({"replace-late", largest - 1, largest, {replace({})}}, Kind::revisionConflict);
    expectRefused({"plain", largest, largest, {clear()}}, Kind::revisionConflict);
    EXPECT_EQ(scene.snapshot().revision, largest);
}

TEST_F(SceneTest, AFailingOperationLeavesEverythingAsItWas) {
    // Three steps are added and one is undone, which leaves two in the history.
    next({complete(circle("a")), complete(circle("b")), clear(), undo()});
    ASSERT_EQ(scene.undoHistoryCount(), 2u);
    // The first two operations are valid; the third completes while an action is active.
    expectNextRefused({begin("s"), append("s", 2), complete(circle("c"))}, Kind::invalidMessage);
    // Undo and clear succeed before the oversized stroke fails, so the history has to be restored
    // along with the actions.
    expectNextRefused({undo(), clear(), complete(freehand("big", 2049))}, Kind::limitExceeded);
    // The id clashes with the action the same batch has just put in place: operations see the
    // effects of the ones before them.
    expectNextRefused({replace({circle("x")}), begin("x")}, Kind::invalidMessage);
    EXPECT_EQ(scene.lastBatchId(), "b1");
    EXPECT_EQ(scene.snapshot().revision, 1);
}

TEST_F(SceneTest, BeginRefusesBadTools_OpenActions_AndTakenIds) {
    next({complete(circle("done"))});
    expectNextRefused({begin("x", "line")}, Kind::invalidMessage);
    // Tool names are matched exactly, including case.
    expectNextRefused({begin("x", "Freehand")}, Kind::invalidMessage);
    expectNextRefused({begin("done")}, Kind::invalidMessage);
    expectNextRefused({begin("bad/id")}, Kind::invalidMessage);
    expectNextRefused({begin("x", "circle", -1)}, Kind::invalidMessage);
    expectNextRefused({begin("x"), begin("y", "circle")}, Kind::invalidMessage);
    // A start time of 0 is valid, unlike -1, and a new circle opens with radius 0.
    next({begin("x", "circle", 0)});
    EXPECT_EQ(
        scene.snapshot().activeAction,
        MarkupAction(MarkupAction::Circle{"x", style, MarkupPoint(1, 1), 0, 0, std::nullopt}));
}

TEST_F(SceneTest, PointsGoOnlyToTheOpenStrokeAndRadiiOnlyToTheOpenCircle) {
    next({begin("s")});
    expectNextRefused({MarkupOperation::AppendPoints{"s", {}}}, Kind::invalidMessage);
    expectNextRefused({append("other", 1)}, Kind::invalidMessage);
    expectNextRefused({update("s", 5)}, Kind::invalidMessage);
    // Once the stroke has ended there is no open action, so its own id no longer accepts points.
    next({end("s")});
    expectNextRefused({append("s", 1)}, Kind::invalidMessage);
    next({begin("c", "circle")});
    expectNextRefused({append("c", 1)}, Kind::invalidMessage);
    expectNextRefused({update("c", 65536)}, Kind::invalidMessage);
    expectNextRefused({update("c", -1)}, Kind::invalidMessage);
    expectNextRefused({update("other", 5)}, Kind::invalidMessage);
    // The largest radius allowed; 65536 and -1 were refused just before.
    next({update("c", 65535)});
    EXPECT_EQ(scene.snapshot().activeAction->circle()->radius, 65535);
}

TEST_F(SceneTest, AStrokeHoldsAtMost2048Points) {
    // The starting point counts, so 1 + 2047 fills the stroke exactly, and its last point is
    // (2048, 2048).
    next({begin("s"), append("s", 2047)});
    EXPECT_EQ(scene.snapshot().activeAction->pointCount(), 2048);
    expectNextRefused({append("s", 1)}, Kind::limitExceeded);
    // A new end point would be the 2049th, so it is held to the same limit as an appended one.
    expectNextRefused({end("s", MarkupPoint(60000, 1))}, Kind::limitExceeded);
    // The same last point is not added again, so the stroke can still end with it.
    next({end("s", MarkupPoint(2048, 2048))});
    EXPECT_EQ(scene.snapshot().actions.at(0).pointCount(), 2048);
}

TEST_F(SceneTest, EndingAStrokeAddsOnlyANewLastPoint) {
    // The end point repeats the last appended one and is dropped, leaving (1, 1) and (7, 7).
    next({begin("same"), append("same", 1, 7), end("same", MarkupPoint(7, 7))});
    EXPECT_EQ(scene.snapshot().actions.at(0).pointCount(), 2);
    // One differing coordinate is enough to make the end point new.
    next({begin("new"), append("new", 1, 7), end("new", MarkupPoint(7, 8))});
    EXPECT_EQ(scene.snapshot().actions.at(1).pointCount(), 3);
    next({begin("none"), end("none")});
    EXPECT_EQ(scene.snapshot().actions.at(2).pointCount(), 1);
}

TEST_F(SceneTest, EndingAStrokeWithoutPointsAddsItsEndPoint) {
    // A replaced scene can carry an open stroke without points.
    next({replace({}, freehand("empty", 0))});
    next({end("empty", MarkupPoint(3, 4))});
    EXPECT_EQ(scene.snapshot().actions.at(0),
              MarkupAction(MarkupAction::Freehand{"empty", style, {MarkupPoint(3, 4)}, {}, {}}));
    // Replacing again empties the scene, so the stroke checked next is at index 0 once more. Ended
    // without a point, it is kept with none.
    next({replace({}, freehand("bare", 0))});
    next({end("bare")});
    EXPECT_EQ(scene.snapshot().actions.at(0).pointCount(), 0);
}

TEST_F(SceneTest, EndActionChecks) {
    expectNextRefused({end("nothing")}, Kind::invalidMessage);
    next({begin("c", "circle", 10)});
    expectNextRefused({end("c", MarkupPoint(1, 1))}, Kind::invalidMessage);
    expectNextRefused({end("c", std::nullopt, 70000)}, Kind::invalidMessage);
    // The circle began at 10, so an end at 5 would lie before its start.
    expectNextRefused({end("c", std::nullopt, std::nullopt, 5)}, Kind::invalidMessage);
    expectNextRefused({end("c", std::nullopt, std::nullopt, -1)}, Kind::invalidMessage);
    expectNextRefused({end("other")}, Kind::invalidMessage);
    // Ending at the very moment of the start is allowed.
    next({end("c", std::nullopt, 12, 10)});
    EXPECT_EQ(scene.snapshot().actions.at(0).circle()->radius, 12);

    next({begin("s", "freehand", 10)});
    // A stroke has no radius, just as the circle above took no end point.
    expectNextRefused({end("s", std::nullopt, 5)}, Kind::invalidMessage);
    expectNextRefused({end("s", MarkupPoint(2, 2), std::nullopt, 9)}, Kind::invalidMessage);
    next({end("s", std::nullopt, std::nullopt, 10)});
    EXPECT_EQ(scene.snapshot().actions.at(1).endedAt(), 10);
    // An open action that already ended (from a replacement) cannot be ended again.
    expectNextRefused({replace({}, circle("ended", 1, 1, 2))}, Kind::invalidMessage);
}

TEST_F(SceneTest, CompleteActionValidatesTheActionOnItsOwn) {
    expectNextRefused({complete(circle("bad id"))}, Kind::invalidMessage);
    expectNextRefused({complete(circle("r", 65536))}, Kind::invalidMessage);
    expectNextRefused({complete(circle("t", 1, 10, 5))}, Kind::invalidMessage);
    expectNextRefused({complete(circle("t", 1, -1))}, Kind::invalidMessage);
    expectNextRefused({complete(freehand("long", 2049))}, Kind::limitExceeded);
    // The point limit is checked before the times.
    expectNextRefused({complete(freehand("long", 2049, 10, 5))}, Kind::limitExceeded);
    // Sits on two limits at once: 2048 points, and an end time equal to the start time.
    next({complete(circle("a")), complete(freehand("b", 2048, 1, 1))});
    expectNextRefused({complete(circle("a"))}, Kind::invalidMessage);
    // A finished action cannot be added while another one is open, even under a different id.
    expectNextRefused({begin("s"), complete(circle("c"))}, Kind::invalidMessage);
}

TEST_F(SceneTest, UndoAndClearWalkBackThroughTheHistory) {
    // With nothing to undo the scene stays the same, yet the batch counts: the revision and the
    // last id move on.
    next({undo()});
    EXPECT_EQ(scene.snapshot().revision, 1);
    EXPECT_EQ(scene.lastBatchId(), "b1");

    // Clearing an empty scene still adds a history step, which the next undo takes back.
    next({clear()});
    EXPECT_EQ(scene.undoHistoryCount(), 1u);
    next({undo()});
    EXPECT_EQ(scene.undoHistoryCount(), 0u);
    EXPECT_TRUE(scene.snapshot().actions.empty());

    next({complete(circle("a")), begin("b"), end("b"), complete(circle("c")), clear()});
    EXPECT_TRUE(actionIds().empty());
    // The clear is a single step, so undoing it brings all three actions back at once and in
    // order.
    next({undo()});
    EXPECT_EQ(actionIds(), (std::vector<std::string>{"a", "b", "c"}));
    next({undo(), undo()});
    EXPECT_EQ(actionIds(), std::vector<std::string>{"a"});
    // A removed action's id is free again.
    next({complete(circle("b"))});
    EXPECT_EQ(actionIds(), (std::vector<std::string>{"a", "b"}));
    // Only two steps are left, for a and b; the third undo finds nothing and does no harm.
    next({undo(), undo(), undo()});
    EXPECT_TRUE(actionIds().empty());

    next({begin("open")});
    expectNextRefused({undo()}, Kind::invalidMessage);
    expectNextRefused({clear()}, Kind::invalidMessage);
}

TEST_F(SceneTest, AReplacementEmptiesTheHistory) {
    next({complete(circle("a")), complete(circle("b"))});
    next({replace({circle("x")})});
    EXPECT_EQ(scene.undoHistoryCount(), 0u);
    // The history before the replacement is gone, so undo cannot bring a and b back and leaves x
    // in place.
    next({undo()});
    EXPECT_EQ(actionIds(), std::vector<std::string>{"x"});
}

TEST_F(SceneTest, TheWholeSceneIsHeldToItsLimits) {
    std::vector<MarkupAction> circles;
    for (int index = 0; index < 257; ++index) {
        circles.push_back(circle("c" + std::to_string(index)));
    }
    expectNextRefused({replace(circles)}, Kind::limitExceeded);
    // A copy, not a reference, because the next line removes that element from the vector.
    const MarkupAction extra = circles.back();
    circles.pop_back();
    // The open action counts towards the limit: 256 finished ones plus this one make 257.
    expectNextRefused({replace(circles, extra)}, Kind::limitExceeded);
    next({replace(circles)});
    EXPECT_EQ(scene.snapshot().actions.size(), 256u);
    expectNextRefused({complete(circle("one-more"))}, Kind::limitExceeded);

    std::vector<MarkupAction> strokes;
    for (int index = 0; index < 5; ++index) {
        strokes.push_back(freehand("f" + std::to_string(index), 2048));
    }
    // Each stroke is within its own limit, but together they hold 5 * 2048 = 10240 points, above
    // the 8192 a scene may have.
    expectNextRefused({replace(strokes)}, Kind::limitExceeded);
    strokes.pop_back();
    next({replace(strokes)}); // 8192 points exactly
    // Beginning a stroke adds its first point, which would be the 8193rd.
    expectNextRefused({begin("over")}, Kind::limitExceeded);

    // Ids are unique across both kinds of action, and the next check extends this to the open one.
    expectNextRefused({replace({circle("twin"), freehand("twin")})}, Kind::invalidMessage);
    expectNextRefused({replace({circle("twin")}, circle("twin"))}, Kind::invalidMessage);
    expectNextRefused({replace({}, circle("done", 1, 1, 2))}, Kind::invalidMessage);
    expectNextRefused({replace({circle("bad id")})}, Kind::invalidMessage);
    // Too many actions is found before a duplicate id.
    std::vector<MarkupAction> twins(257, circle("twin"));
    expectNextRefused({replace(twins)}, Kind::limitExceeded);
}

TEST_F(SceneTest, ALongHistoryIsReleasedWithoutDeepRecursion) {
    // Hundreds of thousands of undo steps: tearing them down one nested destructor a step
    // would overflow the stack.
    Operations clears(300000, clear());
    {
        // Lives in an inner block, so both scenes and their histories are torn down before the
        // test ends.
        MarkupScene longHistory;
        // Each clear adds a step even though the scene is empty, which makes a long history cheap
        // to build in one batch.
        longHistory.apply({"long", 0, 1, clears});
        EXPECT_EQ(longHistory.undoHistoryCount(), 300000u);
        MarkupScene copy = longHistory;
        // Gives the copy a step of its own on top of the 300000. It is destroyed first and the
        // original after it, so both releases are exercised.
        copy.apply({"more", 1, 2, {clear()}});
        EXPECT_FALSE(copy == longHistory);
    }
    SUCCEED();
}

} // namespace
} // namespace wexi
