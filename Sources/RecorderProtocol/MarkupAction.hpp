#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/MarkupPoint.hpp"
#include "RecorderProtocol/MarkupStyle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wexi {

/// One drawn action of the live markup: a freehand stroke or a circle, told by "tool" on the
/// wire. A value built in code is not checked; the reader enforces the wire rules (opaque id,
/// time stamps not negative and not ending before they start, at most 2048 points, radius in
/// 0...65535) and the writer refuses a circle whose radius is out of range.
class MarkupAction {
public:
    struct Freehand {
        std::string id;
        MarkupStyle style;
        std::vector<MarkupPoint> points;
        std::optional<std::int64_t> startedAt;
        std::optional<std::int64_t> endedAt;
        friend bool operator==(const Freehand&, const Freehand&) = default;
    };
    struct Circle {
        std::string id;
        MarkupStyle style;
        MarkupPoint center;
        std::int64_t radius;
        std::optional<std::int64_t> startedAt;
        std::optional<std::int64_t> endedAt;
        friend bool operator==(const Circle&, const Circle&) = default;
    };
    enum class Tool { freehand, circle };

    MarkupAction(Freehand freehand) : value_(std::move(freehand)) {}
    MarkupAction(Circle circle) : value_(std::move(circle)) {}

    Tool tool() const noexcept { return static_cast<Tool>(value_.index()); }
    /// The case's values; nullptr for the other case.
    const Freehand* freehand() const noexcept { return std::get_if<Freehand>(&value_); }
    const Circle* circle() const noexcept { return std::get_if<Circle>(&value_); }

    const std::string& id() const noexcept;
    const MarkupStyle& style() const noexcept;
    std::optional<std::int64_t> startedAt() const noexcept;
    std::optional<std::int64_t> endedAt() const noexcept;
    /// What the action counts against the drawing's point budget: its points, or 1 for a circle.
    std::int64_t pointCount() const noexcept;

    /// Reads "id", "style", "startedAt", "endedAt", checks them, then "tool" and the keys of its
    /// case; every broken rule is the invalid-payload failure.
    static MarkupAction decode(const Json& value, const CodingPath& path = {});
    /// `EncodingError` carrying the radius when a circle's radius is outside 0...65535.
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const MarkupAction&, const MarkupAction&) = default;

private:
    std::variant<Freehand, Circle> value_;
};

} // namespace wexi
