#pragma once

#include "RecorderMacCore/Geometry/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wexi {

struct CatalogDisplay {
    std::uint32_t id = 0;
    // Empty when the platform has no name for it.
    std::string name;
    CatalogRect frame;
    // Pixels per point.
    double scaleFactor = 1;
    bool isPrimary = false;
    // It shows what another display shows (a mirror), so it is not a source of its own.
    bool mirrorsAnotherDisplay = false;
};

struct CatalogWindow {
    std::uint32_t id = 0;
    // 0 or less: no owning application.
    std::int32_t ownerProcessId = 0;
    std::string ownerName;
    std::string bundleIdentifier;
    std::optional<std::string> title;
    CatalogRect frame;
    bool isOnScreen = false;
    // 0: an ordinary application window.
    int layer = 0;
};

struct CatalogMicrophone {
    std::string uniqueID;
    std::string name;
    // The one the system records from by default; when it has none among these, the first.
    bool isDefault = false;
};

// What the platform can record right now, as the source catalogue lists it. Every call asks
// afresh; the catalogue calls one at a time.
class CaptureSourceLoading {
public:
    virtual ~CaptureSourceLoading() = default;
    // Throws when the screen cannot be read.
    virtual std::vector<CatalogDisplay> displays() = 0;
    // Front-most first. Throws when the screen cannot be read.
    virtual std::vector<CatalogWindow> windows() = 0;
    // The usable microphones in the system's order. Throws when the audio system cannot be
    // asked, so that a passing outage does not look like every microphone unplugged.
    virtual std::vector<CatalogMicrophone> microphones() = 0;
};

} // namespace wexi
