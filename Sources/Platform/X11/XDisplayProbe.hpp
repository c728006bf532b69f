#pragma once

#include "Platform/Base/BoundedProbe.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace wexi {

// The X display (empty name: $DISPLAY) can be opened and a pixel of its root window read back.
bool canReadXDisplay(const std::string& displayName = {},
                     std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

// The same, with the probes of one display shared through `probes`: a display whose server
// accepts the connection and never answers holds one blocked thread, not one a call, and other
// displays are asked as usual meanwhile.
bool canReadXDisplay(BoundedProbes& probes, const std::string& displayName = {},
                     std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

// The same for one pixel of the root window; a pixel the server refuses to read (one outside the
// screen) answers false.
bool canReadXDisplayPixel(const std::string& displayName, std::int16_t x, std::int16_t y,
                          std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

} // namespace wexi
