#pragma once

// A scripted platform for the source catalogue: displays, windows and microphones that a test
// changes between calls, failures it switches on, and how often each list was asked for.

#include "RecorderMacCore/Catalog/CaptureSourceLoading.hpp"

#include <stdexcept>
#include <vector>

namespace wexi::testing_support {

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

} // namespace wexi::testing_support
