#pragma once

#include <cstddef>
#include <string>

namespace wexi::testing {

// JSON text of valid markup pieces, for building the large and the edge cases.

inline const std::string styleJSON =
    R"({"color": {"red": 255, "green": 0, "blue": 0, "alpha": 255}, "width": "medium"})";

inline std::string pointsJSON(std::size_t count) {
    std::string text = "[";
    for (std::size_t index = 0; index < count; ++index) {
        text += (index == 0 ? "" : ",") + std::string(R"({"x":)") + std::to_string(index % 65536) +
                R"(,"y":)" + std::to_string((index * 7) % 65536) + "}";
    }
    return text + "]";
}

inline std::string freehandJSON(const std::string& id, std::size_t points,
                                const std::string& extra = "") {
    return R"({"id": ")" + id + R"(", "tool": "freehand", "style": )" + styleJSON +
           R"(, "points": )" + pointsJSON(points) + extra + "}";
}

inline std::string circleJSON(const std::string& id, long long radius = 100,
                              const std::string& extra = "") {
    return R"({"id": ")" + id + R"(", "tool": "circle", "style": )" + styleJSON +
           R"(, "center": {"x": 10, "y": 20}, "radius": )" + std::to_string(radius) + extra + "}";
}

/// A "replaceScene" operation of `actions` freehand actions of `pointsEach` points, plus the given
/// active action text when not empty.
inline std::string replaceSceneJSON(std::size_t actions, std::size_t pointsEach,
                                    const std::string& activeAction = "") {
    std::string text = R"({"type": "replaceScene", "actions": [)";
    for (std::size_t index = 0; index < actions; ++index) {
        text += (index == 0 ? "" : ",") + freehandJSON("a" + std::to_string(index), pointsEach);
    }
    text += "]";
    if (!activeAction.empty()) {
        text += R"(, "activeAction": )" + activeAction;
    }
    return text + "}";
}

} // namespace wexi::testing
