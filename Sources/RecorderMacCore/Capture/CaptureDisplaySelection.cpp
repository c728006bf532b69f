/*
 * Narrows a display list to those that are not secondary mirrors, and picks one display id from a
 * list by falling back through candidates. The two steps are independent: resolve knows nothing of
 * mirrors, so they stay out of its choice only if the list it gets was filtered first.
 */
#include "RecorderMacCore/Capture/CaptureDisplaySelection.hpp"

#include <algorithm>

namespace wexi::CaptureDisplaySelection {

std::vector<CaptureDisplayDescriptor>
eligible(const std::vector<CaptureDisplayDescriptor>& displays,
         const std::set<std::uint32_t>& secondaryMirrorIDs) {
    std::vector<CaptureDisplayDescriptor> result;
    std::copy_if(displays.begin(), displays.end(), std::back_inserter(result),
                 [&](const CaptureDisplayDescriptor& display) {
                     return !secondaryMirrorIDs.contains(display.id);
                 });
    return result;
}

std::optional<std::uint32_t> resolve(std::optional<std::uint32_t> preferredID,
                                     std::optional<std::uint32_t> anchorID,
                                     std::optional<std::uint32_t> mainID,
                                     const std::vector<CaptureDisplayDescriptor>& available) {
    // The list order is the priority, and an absent or unavailable candidate passes the turn on.
    // With preferred 7, no anchor, main 2 and displays 5 and 2, the answer is 2; with display 5
    // alone it is 5, from the fallback below.
    for (const std::optional<std::uint32_t>& candidate : {preferredID, anchorID, mainID}) {
        if (candidate && std::any_of(available.begin(), available.end(),
                                     [&](const CaptureDisplayDescriptor& display) {
                                         return display.id == *candidate;
                                     })) {
            return candidate;
        }
    }
    // front() on an empty vector is undefined, so this check must come first.
    if (available.empty()) {
        return std::nullopt;
    }
    return available.front().id;
}

} // namespace wexi::CaptureDisplaySelection
