#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wexi {

// The V4L2 device nodes of a folder: character devices named "video" and a number, in the order
// of their numbers (video2 before video10). Nothing is opened.
std::vector<std::filesystem::path> videoDeviceNodes(const std::filesystem::path& folder = "/dev");

// True for a node name of that form ("video0", not "video" or "video0a").
bool isVideoDeviceNodeName(const std::string& name);

} // namespace wexi
