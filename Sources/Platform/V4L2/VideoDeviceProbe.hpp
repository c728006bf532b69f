#pragma once

#include "Platform/Base/BoundedProbe.hpp"

#include <chrono>
#include <filesystem>

namespace wexi {

// Some V4L2 device node ("video" and a number, a character device) in the folder may be opened
// for reading and writing by this process. Nothing is opened, so no camera wakes up.
bool hasAccessibleVideoDevice(const std::filesystem::path& deviceFolder = "/dev",
                              std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

} // namespace wexi
