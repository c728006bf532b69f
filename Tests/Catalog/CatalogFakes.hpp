#pragma once

// A scripted platform for the source catalogue: displays, windows and microphones that a test
// changes between calls, and failures it switches on.

#include "RecorderMacCore/Catalog/CaptureSourceLoading.hpp"

#include <stdexcept>

namespace wexi::testing {

class FakeSourceLoader final : public CaptureSourceLoading {
public:
    std::vector<CatalogDisplay> displayList;
    std::vector<CatalogWindow> windowList;
    std::vector<CatalogMicrophone> microphoneList;
    bool screenFails = false;
    bool windowsFail = false;
    bool microphonesFail = false;
    int screenCalls = 0;
    int microphoneCalls = 0;

    std::vector<CatalogDisplay> displays() override {
        ++screenCalls;
        if (screenFails) {
            throw std::runtime_error("The X server went away.");
        }
        return displayList;
    }
    std::vector<CatalogWindow> windows() override {
        if (windowsFail) {
            throw std::runtime_error("The X server went away while listing windows.");
        }
        return windowList;
    }
    std::vector<CatalogMicrophone> microphones() override {
        ++microphoneCalls;
        if (microphonesFail) {
            throw std::runtime_error("The PulseAudio server went away.");
        }
        return microphoneList;
    }
};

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
