#pragma once

#include "RecorderMacCore/Capture/CaptureDisplayDescriptor.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace wexi {

// Which display a recording goes to.
namespace CaptureDisplaySelection {

// The displays that are not secondary mirrors, in their order.
std::vector<CaptureDisplayDescriptor>
eligible(const std::vector<CaptureDisplayDescriptor>& displays,
         const std::set<std::uint32_t>& secondaryMirrorIDs);

// The first of the preferred, anchor and main display that is available; else the first
// available display; none when nothing is available.
std::optional<std::uint32_t> resolve(std::optional<std::uint32_t> preferredID,
                                     std::optional<std::uint32_t> anchorID,
                                     std::optional<std::uint32_t> mainID,
                                     const std::vector<CaptureDisplayDescriptor>& available);

} // namespace CaptureDisplaySelection

} // namespace wexi
