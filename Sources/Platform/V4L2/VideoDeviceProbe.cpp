/*
 * Goes through the folder's video nodes until one grants this process both reading and writing,
 * within a time limit.
 */
#include "Platform/V4L2/VideoDeviceProbe.hpp"

#include "Platform/V4L2/V4L2DeviceNodes.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace wexi {

namespace {

bool scanVideoNodes(const std::filesystem::path& folder) {
    for (const auto& node : videoDeviceNodes(folder)) {
        // AT_EACCESS tests the effective user and group, which open() goes by, not the real ones.
        if (faccessat(AT_FDCWD, node.c_str(), R_OK | W_OK, AT_EACCESS) == 0)
            return true;
    }
    return false;
}

} // namespace

bool hasAccessibleVideoDevice(const std::filesystem::path& deviceFolder,
                              std::chrono::milliseconds timeLimit) {
    return answerWithin(timeLimit, [deviceFolder] { return scanVideoNodes(deviceFolder); });
}

} // namespace wexi
