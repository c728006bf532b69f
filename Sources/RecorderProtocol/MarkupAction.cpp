/*
 * Reads and writes one drawn action, held as a variant of a freehand stroke or a circle. The
 * shared getters visit the variant, so both structs must keep the same names for their common
 * members. Reading checks the common fields first, then picks the struct by the tool and checks
 * the keys and values of that case. Writing tries the stroke first and treats what remains as the
 * circle.
 */
#include "RecorderProtocol/MarkupAction.hpp"

#include "RecorderProtocol/EncodingError.hpp"
#include "RecorderProtocol/MarkupLimits.hpp"

namespace wexi {

const std::string& MarkupAction::id() const noexcept {
    // The explicit reference return type matters: without it the lambda would return a copy, and
    // id() would hand out a reference to a dead temporary.
    return std::visit([](const auto& action) -> const std::string& { return action.id; }, value_);
}

const MarkupStyle& MarkupAction::style() const noexcept {
    return std::visit([](const auto& action) -> const MarkupStyle& { return action.style; },
                      value_);
}

std::optional<std::int64_t> MarkupAction::startedAt() const noexcept {
    return std::visit([](const auto& action) { return action.startedAt; }, value_);
}

std::optional<std::int64_t> MarkupAction::endedAt() const noexcept {
    return std::visit([](const auto& action) { return action.endedAt; }, value_);
}

std::int64_t MarkupAction::pointCount() const noexcept {
    if (const Freehand* stroke = freehand()) {
        return static_cast<std::int64_t>(stroke->points.size());
    }
    // A circle still costs one point, so a stroke of 40 points and a circle count 41 together; a
    // stroke without points counts 0.
    return 1;
}

MarkupAction MarkupAction::decode(const Json& value, const CodingPath& path) {
    const JSONObjectReader reader(value, path);
    auto id = reader.require<std::string>("id");
    const auto style = reader.require<MarkupStyle>("style");
    const auto startedAt = reader.optional<std::int64_t>("startedAt");
    const auto endedAt = reader.optional<std::int64_t>("endedAt");
    // Equal times pass: 500 to 500 is accepted, 500 to 499 is refused. The order is tested only
    // when both are present.
    if (!isOpaqueID(id) || (startedAt && *startedAt < 0) || (endedAt && *endedAt < 0) ||
        (startedAt && endedAt && *endedAt < *startedAt)) {
        throw DecodingError::invalidPayload();
    }

    const std::string_view tool = reader.requireStringView("tool");
    if (tool == "freehand") {
        // The allowed keys depend on the tool, so this test has to wait until the tool is known. A
        // stroke with a "radius" fails here, before its points are read.
        requireOnlyKeys(value, {"id", "tool", "style", "startedAt", "endedAt", "points"}, path);
        auto points = reader.require<std::vector<MarkupPoint>>("points");
        if (static_cast<std::int64_t>(points.size()) > markupMaximumPointsPerAction) {
            throw DecodingError::invalidPayload();
        }
        return Freehand{std::move(id), style, std::move(points), startedAt, endedAt};
    }
    if (tool == "circle") {
        requireOnlyKeys(value, {"id", "tool", "style", "startedAt", "endedAt", "center", "radius"},
                        path);
        const auto radius = reader.require<std::int64_t>("radius");
        if (!isNormalizedMarkupValue(radius)) {
            throw DecodingError::invalidPayload();
        }
        const auto center = reader.require<MarkupPoint>("center");
        return Circle{std::move(id), style, center, radius, startedAt, endedAt};
    }
    throw DecodingError::invalidPayload();
}

Json MarkupAction::encode(const CodingPath& path) const {
    Json result = Json::object();
    const auto writeTimes = [&result](const auto& action) {
        if (action.startedAt) {
            result.emplace("startedAt", *action.startedAt);
        }
        if (action.endedAt) {
            result.emplace("endedAt", *action.endedAt);
        }
    };
    if (const Freehand* stroke = freehand()) {
        result.emplace("id", stroke->id);
        result.emplace("tool", "freehand");
        result.emplace("style", stroke->style.encode(path.appending("style")));
        result.emplace("points", encodeMarkupPoints(stroke->points));
        writeTimes(*stroke);
        return result;
    }
    const Circle& ring = *circle();
    // The radius is a plain integer that code can set to anything, so it is tested before the
    // first member is added. The center needs no such test, as MarkupPoint cannot hold a value out
    // of range.
    if (!isNormalizedMarkupValue(ring.radius)) {
        throw EncodingError::invalidMarkupRadius(ring.radius, path);
    }
    result.emplace("id", ring.id);
    result.emplace("tool", "circle");
    result.emplace("style", ring.style.encode(path.appending("style")));
    result.emplace("center", ring.center.encode(path.appending("center")));
    result.emplace("radius", ring.radius);
    writeTimes(ring);
    return result;
}

} // namespace wexi
