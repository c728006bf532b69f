#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/MarkupAction.hpp"
#include "RecorderProtocol/MarkupPoint.hpp"
#include "RecorderProtocol/MarkupStyle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wexi {

/// One edit of the live markup drawing, told by "type" on the wire. Reading enforces every rule
/// that one operation can be held to by itself (its keys, opaque action ids, ranges, and for
/// "replaceScene" the drawing's limits); rules that span operations are the markup scene's.
class MarkupOperation {
public:
    /// Opens an action. `tool` stays a string ("freehand" or "circle" when read).
    struct BeginAction {
        std::string actionId;
        std::string tool;
        MarkupStyle style;
        MarkupPoint point;
        std::optional<std::int64_t> startedAt;
        friend bool operator==(const BeginAction&, const BeginAction&) = default;
    };
    /// Adds 1 to 2048 points to an action.
    struct AppendPoints {
        std::string actionId;
        std::vector<MarkupPoint> points;
        friend bool operator==(const AppendPoints&, const AppendPoints&) = default;
    };
    struct UpdateCircle {
        std::string actionId;
        std::int64_t radius;
        friend bool operator==(const UpdateCircle&, const UpdateCircle&) = default;
    };
    /// Ends an action, with a last point or a last radius (never both) and an end time.
    struct EndAction {
        std::string actionId;
        std::optional<MarkupPoint> point;
        std::optional<std::int64_t> radius;
        std::optional<std::int64_t> endedAt;
        friend bool operator==(const EndAction&, const EndAction&) = default;
    };
    struct CompleteAction {
        MarkupAction action;
        friend bool operator==(const CompleteAction&, const CompleteAction&) = default;
    };
    /// A whole drawing: finished actions in order and the action still in progress, if any.
    struct ReplaceScene {
        std::vector<MarkupAction> actions;
        std::optional<MarkupAction> activeAction;
        friend bool operator==(const ReplaceScene&, const ReplaceScene&) = default;
    };
    struct Undo {
        friend bool operator==(const Undo&, const Undo&) = default;
    };
    struct Clear {
        friend bool operator==(const Clear&, const Clear&) = default;
    };

    enum class Kind {
        beginAction,
        appendPoints,
        updateCircle,
        endAction,
        completeAction,
        replaceScene,
        undo,
        clear
    };
    using Value = std::variant<BeginAction, AppendPoints, UpdateCircle, EndAction, CompleteAction,
                               ReplaceScene, Undo, Clear>;

    MarkupOperation(BeginAction operation) : value_(std::move(operation)) {}
    MarkupOperation(AppendPoints operation) : value_(std::move(operation)) {}
    MarkupOperation(UpdateCircle operation) : value_(std::move(operation)) {}
    MarkupOperation(EndAction operation) : value_(std::move(operation)) {}
    MarkupOperation(CompleteAction operation) : value_(std::move(operation)) {}
    MarkupOperation(ReplaceScene operation) : value_(std::move(operation)) {}
    MarkupOperation(Undo operation) : value_(operation) {}
    MarkupOperation(Clear operation) : value_(operation) {}

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    /// The case's values; nullptr for another case.
    template <class Case>
    const Case* as() const noexcept {
        return std::get_if<Case>(&value_);
    }
    /// For std::visit.
    const Value& value() const noexcept { return value_; }

    /// Reads "type", tests the keys against the case's set, then the case's keys and rules.
    /// Every broken rule is the invalid-payload failure; a missing, null or mistyped key is the
    /// reader's own failure.
    static MarkupOperation decode(const Json& value, const CodingPath& path = {});
    /// `EncodingError` carrying the radius for an "updateCircle" or "endAction" radius outside
    /// 0...65535, an "endAction" with both a point and a radius, or a circle action out of range.
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const MarkupOperation&, const MarkupOperation&) = default;

private:
    Value value_;
};

} // namespace wexi
