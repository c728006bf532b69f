#pragma once

#include "Platform/Base/BoundedProbe.hpp"

#include <chrono>
#include <string>

namespace wexi {

// A PulseAudio server (empty name: the default one) accepts a client connection. Never starts a
// server of its own.
bool canConnectToPulseAudio(const std::string& serverName = {},
                            std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

} // namespace wexi
