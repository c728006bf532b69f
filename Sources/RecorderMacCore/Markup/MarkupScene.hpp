#pragma once

#include "RecorderMacCore/Markup/MarkupBatch.hpp"
#include "RecorderMacCore/Markup/MarkupSceneError.hpp"
#include "RecorderMacCore/Markup/MarkupSceneSnapshot.hpp"
#include "RecorderProtocol/MarkupAction.hpp"
#include "RecorderProtocol/MarkupOperation.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wexi {

// The live drawing of one screen recording. A batch is applied as a whole or not at all: its
// operations run on a working copy that is checked after each of them, and the first failure
// leaves the scene exactly as it was (revision, actions, undo history, last batch id).
//
// A value without synchronisation; its owner keeps it on one queue.
class MarkupScene {
public:
    // Revision 0, no actions, nothing active, no undo history, no last batch id.
    MarkupScene();

    // Applies `batch` and returns the revision afterwards. A batch whose id equals the last
    // applied one returns the current revision without looking at anything else. Throws
    // `MarkupSceneError` (invalidMessage, limitExceeded or revisionConflict).
    std::int64_t apply(const MarkupBatch& batch);

    // What is drawn now.
    const MarkupSceneSnapshot& snapshot() const noexcept { return snapshot_; }
    // The id of the last batch applied, if any.
    const std::optional<std::string>& lastBatchId() const noexcept { return lastBatchId_; }
    // How many steps `undo` can go back.
    std::size_t undoHistoryCount() const noexcept;

    // Field-wise: snapshot, undo history and last batch id.
    friend bool operator==(const MarkupScene& a, const MarkupScene& b);

private:
    // A step `undo` takes back: a completed action (removed again by its id), or the completed
    // actions that a clear removed (restored as a whole).
    using MarkupUndoEntry = std::variant<MarkupAction, std::vector<MarkupAction>>;
    struct UndoNode;
    // The undo history is an immutable stack whose nodes are shared between a scene and its
    // working copies, so taking a working copy per batch costs the same however long the
    // history has grown.
    using UndoHistory = std::shared_ptr<const UndoNode>;

    void apply(const MarkupOperation& operation);
    void endAction(const std::string& actionId, const std::optional<MarkupPoint>& point,
                   const std::optional<std::int64_t>& radius,
                   const std::optional<std::int64_t>& endedAt);
    void completeAction(MarkupAction action);
    void pushUndo(MarkupUndoEntry entry);
    void validateScene() const;
    static void validate(const MarkupAction& action);

    MarkupSceneSnapshot snapshot_;
    UndoHistory undoHistory_;
    std::size_t undoHistoryCount_ = 0;
    std::optional<std::string> lastBatchId_;
};

} // namespace wexi
