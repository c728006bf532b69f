#pragma once

#include "RecorderMacCore/Camera/CameraBackend.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// The process entry: checks for "--stdio", runs the one session with the host on a thread of
// its own while the main thread serves its work loop, and answers the exit status (always 0).
int main(int argc, char** argv, const CameraComposition& cameras);

// Writes one diagnostic line to standard error; a failure to write is ignored.
void writeDiagnostic(std::string_view text);

} // namespace wexi::WexiRecorderMac
