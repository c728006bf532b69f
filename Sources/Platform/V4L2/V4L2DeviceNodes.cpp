/*
 * Filters a folder's entries by name first and by file type second, then sorts them by number.
 */
#include "Platform/V4L2/V4L2DeviceNodes.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace wexi {

namespace {

constexpr std::string_view nodeStem = "video";

// Requires a name that isVideoDeviceNodeName accepts; stoul would throw without digits.
unsigned long nodeNumber(const std::filesystem::path& path) {
    return std::stoul(path.filename().string().substr(nodeStem.size()));
}

} // namespace

bool isVideoDeviceNodeName(const std::string& name) {
    // At most nine digits, so the largest number, 999999999, fits even a 32-bit unsigned long.
    if (name.size() <= nodeStem.size() || !name.starts_with(nodeStem) ||
        name.size() > nodeStem.size() + 9) {
        return false;
    }
    return name.find_first_not_of("0123456789", nodeStem.size()) == std::string::npos;
}

std::vector<std::filesystem::path> videoDeviceNodes(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> nodes;
    std::error_code error;
    // An unreadable folder gives an empty list, and an error midway ends the walk with the nodes
    // found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (!isVideoDeviceNodeName(it->path().filename().string())) {
            continue;
        }
        struct stat info {};
        // stat follows links, so a link to a character device counts.
        if (::stat(it->path().c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
            nodes.push_back(it->path());
        }
    }
    std::sort(nodes.begin(), nodes.end(), [](const auto& left, const auto& right) {
        return nodeNumber(left) < nodeNumber(right);
    });
    return nodes;
}

} // namespace wexi
