// The product's cameras: the machine's own, nothing else.

#include "Platform/V4L2/VideoDeviceProbe.hpp"
#include "WexiRecorderMac/CameraComposition.hpp"
#include "WexiRecorderMac/Devices/V4L2CameraBackend.hpp"

namespace wexi {

std::shared_ptr<CameraBackend> makeCameraBackend(const std::vector<std::string>&) {
    return std::make_shared<V4L2CameraBackend>();
}

bool cameraAccessGranted() {
    return hasAccessibleVideoDevice();
}

} // namespace wexi
