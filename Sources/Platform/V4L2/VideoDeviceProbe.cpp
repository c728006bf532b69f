#include "Platform/V4L2/VideoDeviceProbe.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {

namespace {

bool isVideoNodeName(const std::string& name) {
    constexpr std::string_view stem = "video";
    if (name.size() <= stem.size() || !name.starts_with(stem))
        return false;
    return name.find_first_not_of("0123456789", stem.size()) == std::string::npos;
}

bool scanVideoNodes(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (!isVideoNodeName(it->path().filename().string()))
            continue;
        struct stat info {};
        if (stat(it->path().c_str(), &info) != 0 || !S_ISCHR(info.st_mode))
            continue;
        if (faccessat(AT_FDCWD, it->path().c_str(), R_OK | W_OK, AT_EACCESS) == 0)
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
