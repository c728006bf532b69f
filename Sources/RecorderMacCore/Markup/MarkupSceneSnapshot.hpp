#pragma once

#include "RecorderProtocol/MarkupAction.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace wexi {

// What the live markup shows at one revision: the completed actions in the order they were
// completed (drawn in that order), then the action still being drawn on top of them.
struct MarkupSceneSnapshot {
    // Starts at 0; only a successful batch changes it.
    std::int64_t revision = 0;
    std::vector<MarkupAction> actions;
    std::optional<MarkupAction> activeAction;

    friend bool operator==(const MarkupSceneSnapshot&, const MarkupSceneSnapshot&) = default;
};

} // namespace wexi
