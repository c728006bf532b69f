#pragma once

#include "RecorderMacCore/Camera/CameraBackend.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wexi::WexiRecorderMac {

// Makes the cameras the program offers, from the process's arguments.
using CameraBackendFactory =
    std::function<std::shared_ptr<CameraBackend>(const std::vector<std::string>& arguments)>;

// The cameras of one build of the program.
struct CameraComposition {
    CameraBackendFactory makeBackend;
    // Whether the process may open the backend's cameras now.
    std::function<bool()> accessGranted;
};

// The session with the host once the hello is written: the session store, the recorder service
// over the platform's real collaborators, and the host's commands answered until the input ends,
// the host asks to shut down or `endRequest` (-1 for none) becomes readable. The session runs on
// a thread of its own while the calling thread serves the main-thread work loop; returns when
// both are done, with the process's exit status: a failure when the session store could not be
// had.
int runSession(const std::vector<std::string>& arguments, int endRequest,
               const CameraComposition& cameras);

} // namespace wexi::WexiRecorderMac
