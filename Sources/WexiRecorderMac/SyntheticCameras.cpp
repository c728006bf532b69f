// The test build's cameras: the synthetic camera alone, so that tests see the same cameras on
// every machine, with the controls a test reaches through "--synthetic-camera-control=<fifo>".

#include "Platform/Base/Log.hpp"
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"
#include "WexiRecorderMac/CameraComposition.hpp"
#include "WexiRecorderMac/SyntheticCameraControl.hpp"

#include <string_view>

namespace wexi {

std::shared_ptr<CameraBackend> makeCameraBackend(const std::vector<std::string>& arguments) {
    const auto standard = SyntheticCameraBackend::standardDevice();
    struct Composition {
        std::shared_ptr<SyntheticCameraBackend> backend;
        // Declared last: it stops before the cameras it drives go.
        std::unique_ptr<SyntheticCameraControl> control;
    };
    auto composition = std::make_shared<Composition>();
    composition->backend = std::make_shared<SyntheticCameraBackend>(
        std::vector<CameraBackendDevice>{standard}, standard.uniqueID);
    constexpr std::string_view option = "--synthetic-camera-control=";
    for (const std::string& argument : arguments) {
        if (argument.starts_with(option)) {
            try {
                composition->control = std::make_unique<SyntheticCameraControl>(
                    composition->backend, argument.substr(option.size()));
            } catch (const std::exception& error) {
                logLine(LogPrefix::recorder,
                        std::string("synthetic camera control unavailable: ") + error.what());
            }
        }
    }
    return std::shared_ptr<CameraBackend>(composition, composition->backend.get());
}

// Nothing of the machine's guards cameras that exist only in this process.
bool cameraAccessGranted() {
    return true;
}

} // namespace wexi
