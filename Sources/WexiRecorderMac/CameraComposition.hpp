#pragma once

#include "RecorderMacCore/Camera/CameraBackend.hpp"

#include <memory>
#include <string>
#include <vector>

namespace wexi {

// The cameras the program offers. Each executable links its own definition: the product the
// machine's real cameras, the test build of the same entry point the synthetic camera, which
// may be driven through the arguments it reads.
std::shared_ptr<CameraBackend> makeCameraBackend(const std::vector<std::string>& arguments);

// Whether the process may open those cameras now.
bool cameraAccessGranted();

} // namespace wexi
