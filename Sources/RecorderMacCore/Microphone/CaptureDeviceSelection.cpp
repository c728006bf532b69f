/*
 * Chooses a device by trying the preferred id, then the default id, then the head of the list. The
 * result is a copy, so it outlives the list.
 */
#include "RecorderMacCore/Microphone/CaptureDeviceSelection.hpp"

namespace wexi {

namespace {

const CaptureDeviceDescriptor* find(const std::optional<std::string>& id,
                                    const std::vector<CaptureDeviceDescriptor>& available) {
    // An absent id and an unlisted one both give null, so resolve moves on to its next choice
    // either way.
    if (!id)
        return nullptr;
    for (const CaptureDeviceDescriptor& descriptor : available) {
        if (descriptor.id == *id)
            return &descriptor;
    }
    // A non-null result points into the caller's vector and is valid only while that vector is
    // unchanged.
    return nullptr;
}

} // namespace

std::optional<CaptureDeviceDescriptor>
CaptureDeviceSelection::resolve(const std::optional<std::string>& preferredID,
                                const std::optional<std::string>& defaultID,
                                const std::vector<CaptureDeviceDescriptor>& available) {
    if (const auto* preferred = find(preferredID, available))
        return *preferred;
    if (const auto* fallback = find(defaultID, available))
        return *fallback;
    // Must come before front(), which is undefined on an empty vector.
    if (available.empty())
        return std::nullopt;
    return available.front();
}

} // namespace wexi
