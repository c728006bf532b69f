#pragma once

// Displays, windows and microphones for the source catalogue's tests, over the scripted platform
// of Support/FakeSourceLoader.hpp.

#include "RecorderMacCore/Catalog/CaptureSourceLoading.hpp"
#include "Support/FakeSourceLoader.hpp"

#include <cstdint>
#include <string>

namespace wexi::testing {

inline CatalogDisplay display(std::uint32_t id, std::string name, CatalogRect frame,
                              bool isPrimary = false) {
    return CatalogDisplay{id, std::move(name), frame, 1, isPrimary, false};
}

// An ordinary window of another application, on screen on the first display.
inline CatalogWindow window(std::uint32_t id, std::string title, std::int32_t ownerProcessId = 500,
                            CatalogRect frame = {100, 100, 400, 300}) {
    CatalogWindow result;
    result.id = id;
    result.ownerProcessId = ownerProcessId;
    result.ownerName = "editor";
    result.bundleIdentifier = "Editor";
    result.title = std::move(title);
    result.frame = frame;
    result.isOnScreen = true;
    result.layer = 0;
    return result;
}

inline CatalogMicrophone microphone(std::string uniqueID, std::string name,
                                    bool isDefault = false) {
    return CatalogMicrophone{std::move(uniqueID), std::move(name), isDefault};
}

} // namespace wexi::testing
