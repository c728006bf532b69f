#pragma once

#include "Platform/Base/StopSignal.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Camera/SyntheticCameraBackend.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

namespace wexi {

// Drives the synthetic cameras of a test build from outside the process: a test writes one
// command a line into a FIFO, and the control applies it on a thread of its own.
//
//   stall <id>     unstall <id>     the camera stops and resumes delivering frames
//   busy <id>      free <id>        another client takes and releases the camera
//   unplug <id>    plug <id>        the camera goes away and comes back as it was
//   default <id>   default          the platform's default camera, or none
//
// Lines of another form are logged and skipped.
class SyntheticCameraControl {
public:
    // Opens the FIFO (which must exist); throws std::system_error when it cannot.
    SyntheticCameraControl(std::shared_ptr<SyntheticCameraBackend> backend,
                           const std::filesystem::path& fifo);
    // Stops reading; once it returns no command is applied any more.
    ~SyntheticCameraControl();
    SyntheticCameraControl(const SyntheticCameraControl&) = delete;
    SyntheticCameraControl& operator=(const SyntheticCameraControl&) = delete;

    // Applies one command line; false when it is not one.
    bool apply(std::string_view line);

private:
    void run();

    const std::shared_ptr<SyntheticCameraBackend> backend_;
    Mutex mutex_;
    // Every camera seen, so that an unplugged one can come back with its formats.
    std::map<std::string, CameraBackendDevice> known_ WEXI_GUARDED_BY(mutex_);
    int fifo_ = -1;
    StopSignal stop_;
    std::thread thread_;
};

} // namespace wexi
