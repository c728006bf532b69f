/*
 * Turns the linked path into text by walking from the innermost step to the root, then reversing.
 */
#include "RecorderProtocol/CodingPath.hpp"

#include <algorithm>

namespace wexi {

std::vector<std::string> CodingPath::components() const {
    std::vector<std::string> steps;
    // The root has no parent and adds no step, so a root path gives an empty list.
    for (const CodingPath* step = this; step->parent_ != nullptr; step = step->parent_) {
        steps.push_back(step->isIndex_ ? "[" + std::to_string(step->index_) + "]"
                                       : std::string(step->key_));
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
}

std::string CodingPath::describe(const std::vector<std::string>& components) {
    std::string text;
    for (const std::string& step : components) {
        // Indices attach without a dot; an empty key still gets one, so "a", "", "b" gives "a..b".
        if (!text.empty() && (step.empty() || step.front() != '[')) {
            text += '.';
        }
        text += step;
    }
    return text;
}

} // namespace wexi
