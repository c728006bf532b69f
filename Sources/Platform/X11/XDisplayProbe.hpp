#pragma once

#include "Platform/Base/BoundedProbe.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace wexi {

// The X display (empty name: $DISPLAY) can be opened and a pixel of its root window read back.
bool canReadXDisplay(const std::string& displayName = {},
                     std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

// The same for one pixel of the root window; a pixel the server refuses to read (one outside the
// screen) answers false.
bool canReadXDisplayPixel(const std::string& displayName, std::int16_t x, std::int16_t y,
                          std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

} // namespace wexi
