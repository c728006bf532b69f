#pragma once

#include "Platform/Base/StopSignal.hpp"

#include <filesystem>
#include <functional>
#include <thread>

namespace wexi {

// Tells when a V4L2 device node comes, goes or changes its permissions (udev grants access a
// moment after the node appears), by watching the device folder with inotify on a thread of its
// own. Changes that arrive together are told once.
class V4L2DeviceWatcher {
public:
    using Callback = std::function<void()>;

    // Starts watching; throws std::system_error when the folder cannot be watched. The callback
    // runs on the watcher's thread and must not destroy the watcher.
    explicit V4L2DeviceWatcher(Callback onChange, const std::filesystem::path& folder = "/dev");
    // Stops; once it returns the callback is not called again.
    ~V4L2DeviceWatcher();
    V4L2DeviceWatcher(const V4L2DeviceWatcher&) = delete;
    V4L2DeviceWatcher& operator=(const V4L2DeviceWatcher&) = delete;

private:
    void run();

    Callback onChange_;
    int inotify_ = -1;
    StopSignal stop_;
    std::thread thread_;
};

} // namespace wexi
