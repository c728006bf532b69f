/*
 * Applies batches of drawing operations to a scene and keeps the history needed to take steps
 * back. The public apply checks the batch id and the revisions, runs each operation on a copy
 * through the private apply, and moves the copy into place once all of them have passed. Ended and
 * ready-made actions go through completeAction, which records them both in the drawing and on the
 * undo stack; a clear pushes the list it removed. A broken rule throws from wherever it is found,
 * and the throw discards the copy.
 */
#include "RecorderMacCore/Markup/MarkupScene.hpp"

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/MarkupLimits.hpp"
#include "RecorderProtocol/MarkupPoint.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

namespace wexi {

namespace {

using Kind = MarkupSceneError::Kind;

[[noreturn]] void fail(Kind kind) {
    throw MarkupSceneError(kind);
}

// Reports a broken rule as invalidMessage. Exceeded limits and revision conflicts call fail
// directly, because they need their own kind.
void require(bool condition) {
    if (!condition) {
        fail(Kind::invalidMessage);
    }
}

// A missing time cannot be out of order, and equal times pass: 5 and 5 is accepted, 5 and 4 is
// not.
bool timesAreOrdered(const std::optional<std::int64_t>& startedAt,
                     const std::optional<std::int64_t>& endedAt) {
    return !(startedAt && endedAt && *endedAt < *startedAt);
}

void requireTimes(const std::optional<std::int64_t>& startedAt,
                  const std::optional<std::int64_t>& endedAt) {
    require((!startedAt || *startedAt >= 0) && (!endedAt || *endedAt >= 0) &&
            timesAreOrdered(startedAt, endedAt));
}

// True just for the action being drawn, under that id and without an end time. Later pieces of a
// stroke or circle are refused when they name another action.
bool isNamed(const std::optional<MarkupAction>& action, const std::string& actionId) {
    return action && action->id() == actionId && !action->endedAt();
}

bool holdsId(const std::vector<MarkupAction>& actions, const std::string& id) {
    for (const MarkupAction& action : actions) {
        if (action.id() == id) {
            return true;
        }
    }
    return false;
}

} // namespace

struct MarkupScene::UndoNode {
    MarkupUndoEntry entry;
    UndoHistory previous;

    UndoNode(MarkupUndoEntry entry_, UndoHistory previous_)
        : entry(std::move(entry_)), previous(std::move(previous_)) {}
    UndoNode(const UndoNode&) = delete;
    UndoNode& operator=(const UndoNode&) = delete;

    // A long history would otherwise be torn down by one nested destructor call per entry,
    // deep enough to overflow the stack. Nodes that only this one holds are unlinked in a loop.
    ~UndoNode() {
        // Taking the tail out of the member first leaves nothing for the member's own destructor
        // to recurse into.
        UndoHistory next = std::move(previous);
        // Stops at the first node that another scene or copy still holds. Letting go of it merely
        // lowers its count, and its tail stays intact for the other holder.
        while (next && next.use_count() == 1) {
            // The node was created mutable and nobody else can reach it any more.
            UndoHistory after = std::move(const_cast<UndoNode&>(*next).previous);
            // Frees the current node. Its link was moved out just above, so its destructor finds
            // an empty tail and returns at once.
            next = std::move(after);
        }
    }
};

MarkupScene::MarkupScene() = default;

std::size_t MarkupScene::undoHistoryCount() const noexcept {
    return undoHistoryCount_;
}

// Compares the cheap parts first, then walks both histories in step from the newest entry. Two
// copies with 1000 shared steps and one step of their own each compare a single entry before they
// meet at the same node.
bool operator==(const MarkupScene& a, const MarkupScene& b) {
    if (a.snapshot_ != b.snapshot_ || a.lastBatchId_ != b.lastBatchId_ ||
        a.undoHistoryCount_ != b.undoHistoryCount_) {
        return false;
    }
    const MarkupScene::UndoNode* left = a.undoHistory_.get();
    const MarkupScene::UndoNode* right = b.undoHistory_.get();
    // Shared tails are equal without looking into them.
    while (left != right) {
        if (left == nullptr || right == nullptr || left->entry != right->entry) {
            return false;
        }
        left = left->previous.get();
        right = right->previous.get();
    }
    return true;
}

std::int64_t MarkupScene::apply(const MarkupBatch& batch) {
    // Comes before the other checks because a repeated batch carries a base revision that is now
    // outdated and would be refused as a conflict. Just the latest id is remembered, so an older
    // batch sent again gets no such treatment.
    if (lastBatchId_ && *lastBatchId_ == batch.batchId) {
        return snapshot_.revision;
    }
    if (!isOpaqueID(batch.batchId) || batch.operations.empty()) {
        fail(Kind::invalidMessage);
    }

    const std::int64_t revision = snapshot_.revision;
    // A replacement does not depend on what it replaces, so on its own it may start from an older
    // revision. Together with other operations it must match the current revision like any batch.
    const bool loneReplacement =
        batch.operations.size() == 1 &&
        batch.operations.front().kind() == MarkupOperation::Kind::replaceScene;
    if (batch.baseRevision >= batch.nextRevision) {
        fail(Kind::revisionConflict);
    }
    if (loneReplacement ? batch.baseRevision > revision : batch.baseRevision != revision) {
        fail(Kind::revisionConflict);
    }
    // A lone replacement moves past the current revision, and the largest revision has nothing
    // past it: refusing keeps the scene as it is instead of wrapping to a negative revision.
    if (loneReplacement && revision == std::numeric_limits<std::int64_t>::max()) {
        fail(Kind::revisionConflict);
    }

    // Copies the actions but shares the undo nodes. A throw in the loop below leaves this scene
    // untouched.
    MarkupScene working = *this;
    for (const MarkupOperation& operation : batch.operations) {
        working.apply(operation);
        // Checking after each operation means a batch cannot pass through a forbidden state, such
        // as one action too many that a later undo would remove.
        working.validateScene();
    }

    // A late replacement still has to raise the revision: at revision 8, a batch from 3 to 5 gives
    // max(5, 9) = 9, and one from 3 to 20 gives 20.
    working.snapshot_.revision =
        loneReplacement ? std::max(batch.nextRevision, revision + 1) : batch.nextRevision;
    working.lastBatchId_ = batch.batchId;
    *this = std::move(working);
    return snapshot_.revision;
}

// Changes the scene in place and can throw after a partial change, so it is meant for the working
// copy. Limits on the whole scene are left to validateScene, which the caller runs next.
void MarkupScene::apply(const MarkupOperation& operation) {
    std::optional<MarkupAction>& active = snapshot_.activeAction;
    std::vector<MarkupAction>& actions = snapshot_.actions;

    switch (operation.kind()) {
    case MarkupOperation::Kind::beginAction: {
        const auto& begin = *operation.as<MarkupOperation::BeginAction>();
        require(!active);
        require(!holdsId(actions, begin.actionId));
        require(isOpaqueID(begin.actionId));
        require(!begin.startedAt || *begin.startedAt >= 0);
        if (begin.tool == "freehand") {
            active = MarkupAction(MarkupAction::Freehand{
                begin.actionId, begin.style, {begin.point}, begin.startedAt, std::nullopt});
        } else if (begin.tool == "circle") {
            // The radius starts at 0 and grows through updateCircle or the final endAction.
            active = MarkupAction(MarkupAction::Circle{begin.actionId, begin.style, begin.point, 0,
                                                       begin.startedAt, std::nullopt});
        } else {
            fail(Kind::invalidMessage);
        }
        return;
    }
    case MarkupOperation::Kind::appendPoints: {
        const auto& append = *operation.as<MarkupOperation::AppendPoints>();
        require(!append.points.empty());
        require(isNamed(active, append.actionId) && active->freehand() != nullptr);
        // The stroke is copied, extended and wrapped in a new action. Its new length is checked
        // afterwards by validateScene.
        MarkupAction::Freehand stroke = *active->freehand();
        stroke.points.insert(stroke.points.end(), append.points.begin(), append.points.end());
        active = MarkupAction(std::move(stroke));
        return;
    }
    case MarkupOperation::Kind::updateCircle: {
        const auto& update = *operation.as<MarkupOperation::UpdateCircle>();
        require(isNormalizedMarkupValue(update.radius));
        require(isNamed(active, update.actionId) && active->circle() != nullptr);
        MarkupAction::Circle circle = *active->circle();
        circle.radius = update.radius;
        active = MarkupAction(std::move(circle));
        return;
    }
    case MarkupOperation::Kind::endAction: {
        const auto& end = *operation.as<MarkupOperation::EndAction>();
        endAction(end.actionId, end.point, end.radius, end.endedAt);
        return;
    }
    case MarkupOperation::Kind::completeAction: {
        const MarkupAction& action = operation.as<MarkupOperation::CompleteAction>()->action;
        require(!active);
        require(!holdsId(actions, action.id()));
        validate(action);
        completeAction(action);
        return;
    }
    case MarkupOperation::Kind::replaceScene: {
        const auto& replacement = *operation.as<MarkupOperation::ReplaceScene>();
        // The new actions are taken over unchecked here; validateScene then tests their ids, times
        // and sizes.
        actions = replacement.actions;
        active = replacement.activeAction;
        // Old entries describe actions of the replaced drawing, so undoing them would remove or
        // restore the wrong things.
        undoHistory_.reset();
        undoHistoryCount_ = 0;
        return;
    }
    case MarkupOperation::Kind::undo: {
        require(!active);
        // Undo with nothing to take back is accepted, and the batch still moves the revision on.
        if (!undoHistory_) {
            return;
        }
        // Keeps the node alive while its entry is read below, since the next line may drop the
        // scene's own hold on it.
        const UndoHistory last = undoHistory_;
        undoHistory_ = last->previous;
        --undoHistoryCount_;
        if (const auto* completed = std::get_if<MarkupAction>(&last->entry)) {
            std::erase_if(actions, [&](const MarkupAction& action) {
                return action.id() == completed->id();
            });
        } else {
            // Whatever was completed after the clear has been undone by now, so the list being
            // overwritten is empty.
            actions = std::get<std::vector<MarkupAction>>(last->entry);
        }
        return;
    }
    case MarkupOperation::Kind::clear: {
        require(!active);
        // Clearing an empty drawing also pushes an entry, so it counts as an undo step that
        // restores an empty list.
        std::vector<MarkupAction> removed = std::move(actions);
        actions.clear();
        pushUndo(std::move(removed));
        return;
    }
    }
}

// Builds the finished action from a copy of the active one, then validates it before the active
// slot is emptied. A circle refuses a final point and a stroke refuses a final radius.
void MarkupScene::endAction(const std::string& actionId, const std::optional<MarkupPoint>& point,
                            const std::optional<std::int64_t>& radius,
                            const std::optional<std::int64_t>& endedAt) {
    require(!endedAt || *endedAt >= 0);
    std::optional<MarkupAction>& active = snapshot_.activeAction;
    require(isNamed(active, actionId));

    std::optional<MarkupAction> finished;
    if (const MarkupAction::Circle* activeCircle = active->circle()) {
        require(!point);
        MarkupAction::Circle circle = *activeCircle;
        if (radius) {
            require(isNormalizedMarkupValue(*radius));
            circle.radius = *radius;
        }
        require(timesAreOrdered(circle.startedAt, endedAt));
        // Without an end time the action is completed with none.
        if (endedAt) {
            circle.endedAt = endedAt;
        }
        finished = MarkupAction(std::move(circle));
    } else {
        require(!radius);
        MarkupAction::Freehand stroke = *active->freehand();
        // A stroke can arrive without points (a replaced scene's active action), so the last
        // point is compared only when there is one.
        if (point && (stroke.points.empty() || !(stroke.points.back() == *point))) {
            stroke.points.push_back(*point);
        }
        require(timesAreOrdered(stroke.startedAt, endedAt));
        if (endedAt) {
            stroke.endedAt = endedAt;
        }
        finished = MarkupAction(std::move(stroke));
    }

    validate(*finished);
    active.reset();
    completeAction(std::move(*finished));
}

// Copies into the drawing first and moves into the history second; the other way round would store
// an emptied action in the drawing.
void MarkupScene::completeAction(MarkupAction action) {
    snapshot_.actions.push_back(action);
    pushUndo(std::move(action));
}

// The new node takes over the old top as its tail. The count is kept beside the stack so that
// reading it needs no walk.
void MarkupScene::pushUndo(MarkupUndoEntry entry) {
    undoHistory_ = std::make_shared<UndoNode>(std::move(entry), std::move(undoHistory_));
    ++undoHistoryCount_;
}

// Checks one action by itself. A stroke with exactly the maximum number of points passes; one more
// is limitExceeded rather than invalidMessage.
void MarkupScene::validate(const MarkupAction& action) {
    require(isOpaqueID(action.id()));
    if (const MarkupAction::Circle* circle = action.circle()) {
        require(isNormalizedMarkupValue(circle->radius));
    } else if (static_cast<std::int64_t>(action.freehand()->points.size()) >
               markupMaximumPointsPerAction) {
        fail(Kind::limitExceeded);
    }
    requireTimes(action.startedAt(), action.endedAt());
}

// Checks what holds across actions: unique ids, an active action that has not ended, and limits on
// totals. The active action counts towards them like a completed one.
void MarkupScene::validateScene() const {
    const std::vector<MarkupAction>& actions = snapshot_.actions;
    const std::optional<MarkupAction>& active = snapshot_.activeAction;
    const std::size_t count = actions.size() + (active ? 1 : 0);
    if (count > static_cast<std::size_t>(markupMaximumActions)) {
        fail(Kind::limitExceeded);
    }
    require(!active || !active->endedAt());

    std::unordered_set<std::string_view> seen;
    seen.reserve(count);
    std::int64_t points = 0;
    const auto check = [&](const MarkupAction& action) {
        validate(action);
        // The insert fails on an id already seen, which also catches an active action sharing its
        // id with a completed one. Undo relies on this, as it removes by id.
        require(seen.insert(action.id()).second);
        points += action.pointCount();
    };
    for (const MarkupAction& action : actions) {
        check(action);
    }
    if (active) {
        check(*active);
    }
    if (points > markupMaximumPointsPerScene) {
        fail(Kind::limitExceeded);
    }
}

} // namespace wexi
