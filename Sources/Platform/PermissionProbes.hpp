#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace wexi {

// What stands in on Linux for the system's permission records: there is no prompt and no stored
// decision, only whether the recorder can reach each device right now. Every probe gives up after
// the time limit (a hung X or sound server must not stall "permissions.get") and then answers
// false; a probe still blocked in the system finishes on a thread of its own and frees what it
// opened.
inline constexpr std::chrono::milliseconds permissionProbeTimeLimit{1000};

// The X display (empty name: $DISPLAY) can be opened and a pixel of its root window read back.
bool canReadXDisplay(const std::string& displayName = {},
                     std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

// The same for one pixel of the root window; a pixel the server refuses to read (one outside the
// screen) answers false.
bool canReadXDisplayPixel(const std::string& displayName, std::int16_t x, std::int16_t y,
                          std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

// A PulseAudio server (empty name: the default one) accepts a client connection. Never starts a
// server of its own.
bool canConnectToPulseAudio(const std::string& serverName = {},
                            std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

// Some V4L2 device node ("video" and a number, a character device) in the folder may be opened
// for reading and writing by this process. Nothing is opened, so no camera wakes up.
bool hasAccessibleVideoDevice(const std::filesystem::path& deviceFolder = "/dev",
                              std::chrono::milliseconds timeLimit = permissionProbeTimeLimit);

} // namespace wexi
