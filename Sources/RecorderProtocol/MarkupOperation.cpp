/*
 * Reads and writes one edit of the markup drawing. The table of case rules ties everything
 * together: its row number is also the Kind value and the index in the variant, so the three lists
 * must keep the same order. Reading looks up the row by the type string, tests the keys against it
 * and then reads the values of that case. Writing goes from the variant index back to the row for
 * the type string. Reading holds an operation to the id, time and size rules, whereas writing
 * tests only the radius rules.
 */
#include "RecorderProtocol/MarkupOperation.hpp"

#include "RecorderProtocol/EncodingError.hpp"
#include "RecorderProtocol/MarkupLimits.hpp"

#include <array>
#include <initializer_list>
#include <string_view>
#include <unordered_set>

namespace wexi {
namespace {

using Kind = MarkupOperation::Kind;

// An initializer_list does not own its elements. The rows are written out in place in a static
// array, which keeps their key lists alive; a rule built in a local scope and copied out would
// dangle.
struct CaseRule {
    std::string_view type;
    std::initializer_list<std::string_view> allowedKeys;
};

// In case order; each set holds "type" and the keys of the case.
const std::array<CaseRule, 8> caseRules = {{
    {"beginAction", {"type", "actionId", "tool", "style", "point", "startedAt"}},
    {"appendPoints", {"type", "actionId", "points"}},
    {"updateCircle", {"type", "actionId", "radius"}},
    {"endAction", {"type", "actionId", "point", "radius", "endedAt"}},
    {"completeAction", {"type", "action"}},
    {"replaceScene", {"type", "actions", "activeAction"}},
    {"undo", {"type"}},
    {"clear", {"type"}},
}};

void requireValid(bool rule) {
    if (!rule) {
        throw DecodingError::invalidPayload();
    }
}

// An absent time is valid, and so is zero; only a negative one is refused.
bool isTimestamp(const std::optional<std::int64_t>& time) {
    return !time || *time >= 0;
}

// Checks the drawing as a whole, after each action has passed its own checks in
// MarkupAction::decode. The action in progress counts the same as the finished ones for size, ids
// and points.
MarkupOperation::ReplaceScene decodeReplaceScene(const JSONObjectReader& reader) {
    auto actions = reader.require<std::vector<MarkupAction>>("actions");
    auto activeAction = reader.optional<MarkupAction>("activeAction");
    // With 255 finished actions and an active one the size is 256 and passes; 256 and an active
    // one make 257, which is refused.
    const std::size_t drawingSize = actions.size() + (activeAction ? 1 : 0);
    requireValid(static_cast<std::int64_t>(drawingSize) <= markupMaximumActions);

    // The views point into the id strings held by the actions, so neither the list nor the active
    // action may be changed or moved until the counting is done.
    std::unordered_set<std::string_view> ids;
    ids.reserve(drawingSize);
    std::int64_t points = 0;
    const auto count = [&](const MarkupAction& action) {
        // insert reports false for an id already in the set, so two actions cannot share one, nor
        // can the active action repeat a finished one's.
        requireValid(ids.insert(action.id()).second);
        points += action.pointCount();
    };
    for (const MarkupAction& action : actions) {
        count(action);
    }
    if (activeAction) {
        count(*activeAction);
    }
    // Four strokes of 2048 points make exactly 8192 and pass; one circle more makes 8193 and
    // fails. The sum cannot overflow, since the action count and the points of each action are
    // already limited.
    requireValid(points <= markupMaximumPointsPerScene);
    return {std::move(actions), std::move(activeAction)};
}

} // namespace

MarkupOperation MarkupOperation::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    const std::string_view type = reader.requireStringView("type");
    std::size_t index = 0;
    while (index < caseRules.size() && caseRules[index].type != type) {
        ++index;
    }
    // An unknown type leaves the index at 8, one past the last row. This test must come before the
    // row is used below.
    requireValid(index < caseRules.size());
    requireOnlyKeys(value, caseRules[index].allowedKeys, path);

    switch (static_cast<Kind>(index)) {
    case Kind::beginAction: {
        auto tool = reader.require<std::string>("tool");
        auto actionId = reader.require<std::string>("actionId");
        const auto startedAt = reader.optional<std::int64_t>("startedAt");
        // The tool is matched here because it stays a string in the operation; the later writing
        // puts it out as it stands.
        requireValid((tool == "freehand" || tool == "circle") && isOpaqueID(actionId) &&
                     isTimestamp(startedAt));
        const auto style = reader.require<MarkupStyle>("style");
        const auto point = reader.require<MarkupPoint>("point");
        return BeginAction{std::move(actionId), std::move(tool), style, point, startedAt};
    }
    case Kind::appendPoints: {
        auto actionId = reader.require<std::string>("actionId");
        auto points = reader.require<std::vector<MarkupPoint>>("points");
        // An empty list is refused here, although a complete freehand action has no such minimum.
        requireValid(isOpaqueID(actionId) && !points.empty() &&
                     static_cast<std::int64_t>(points.size()) <= markupMaximumPointsPerAction);
        return AppendPoints{std::move(actionId), std::move(points)};
    }
    case Kind::updateCircle: {
        auto actionId = reader.require<std::string>("actionId");
        const auto radius = reader.require<std::int64_t>("radius");
        requireValid(isOpaqueID(actionId) && isNormalizedMarkupValue(radius));
        return UpdateCircle{std::move(actionId), radius};
    }
    case Kind::endAction: {
        auto actionId = reader.require<std::string>("actionId");
        const auto endedAt = reader.optional<std::int64_t>("endedAt");
        // Present keys count, null or not: a point and a radius together are never valid, and a
        // null one is not read as absent.
        const bool hasPoint = reader.contains("point");
        const bool hasRadius = reader.contains("radius");
        requireValid(!(hasPoint && hasRadius) && isOpaqueID(actionId) && isTimestamp(endedAt));
        EndAction operation{std::move(actionId), std::nullopt, std::nullopt, endedAt};
        // With neither key present both fields stay empty, and the action ends without a last
        // point or radius.
        if (hasPoint) {
            operation.point = reader.require<MarkupPoint>("point");
        }
        if (hasRadius) {
            operation.radius = reader.require<std::int64_t>("radius");
            requireValid(isNormalizedMarkupValue(*operation.radius));
        }
        return operation;
    }
    case Kind::completeAction:
        return CompleteAction{reader.require<MarkupAction>("action")};
    case Kind::replaceScene:
        return decodeReplaceScene(reader);
    case Kind::undo:
        return Undo{};
    case Kind::clear:
        break;
    }
    // Only the clear case gets here, because every other case returns inside the switch.
    return Clear{};
}

Json MarkupOperation::encode(const CodingPath& path) const {
    Json result = Json::object();
    result.emplace("type", caseRules[value_.index()].type);
    switch (kind()) {
    case Kind::beginAction: {
        // The pointer is not null because kind() comes from the same variant index. If Kind and
        // Value were ordered differently, this would dereference null.
        const auto& operation = *as<BeginAction>();
        result.emplace("actionId", operation.actionId);
        result.emplace("tool", operation.tool);
        result.emplace("style", operation.style.encode(path.appending("style")));
        result.emplace("point", operation.point.encode(path.appending("point")));
        if (operation.startedAt) {
            result.emplace("startedAt", *operation.startedAt);
        }
        break;
    }
    case Kind::appendPoints: {
        const auto& operation = *as<AppendPoints>();
        result.emplace("actionId", operation.actionId);
        result.emplace("points", encodeMarkupPoints(operation.points));
        break;
    }
    case Kind::updateCircle: {
        const auto& operation = *as<UpdateCircle>();
        if (!isNormalizedMarkupValue(operation.radius)) {
            throw EncodingError::invalidMarkupRadius(operation.radius, path);
        }
        result.emplace("actionId", operation.actionId);
        result.emplace("radius", operation.radius);
        break;
    }
    case Kind::endAction: {
        const auto& operation = *as<EndAction>();
        // A point beside a radius fails even when the radius is in range: a point with radius 10
        // throws an error carrying 10. A point alone passes.
        if (operation.radius && (operation.point || !isNormalizedMarkupValue(*operation.radius))) {
            throw EncodingError::invalidMarkupRadius(*operation.radius, path);
        }
        result.emplace("actionId", operation.actionId);
        if (operation.point) {
            result.emplace("point", operation.point->encode(path.appending("point")));
        }
        if (operation.radius) {
            result.emplace("radius", *operation.radius);
        }
        if (operation.endedAt) {
            result.emplace("endedAt", *operation.endedAt);
        }
        break;
    }
    case Kind::completeAction:
        result.emplace("action", as<CompleteAction>()->action.encode(path.appending("action")));
        break;
    case Kind::replaceScene: {
        const auto& operation = *as<ReplaceScene>();
        // The index is added to this path for each action, so a failure in the third one is
        // reported at index 2 under "actions".
        const CodingPath actionsPath = path.appending("actions");
        Json actions = Json::array();
        for (std::size_t index = 0; index < operation.actions.size(); ++index) {
            actions.push_back(operation.actions[index].encode(actionsPath.appending(index)));
        }
        result.emplace("actions", std::move(actions));
        if (operation.activeAction) {
            result.emplace("activeAction",
                           operation.activeAction->encode(path.appending("activeAction")));
        }
        break;
    }
    // These two carry no values, so the object holds nothing but its type.
    case Kind::undo:
    case Kind::clear:
        break;
    }
    return result;
}

} // namespace wexi
