#pragma once

#include <string>
#include <string_view>

namespace wexi {

// The component prefixes of the system log.
namespace LogPrefix {
inline constexpr std::string_view recorder = "[REC] ";
inline constexpr std::string_view mp4Writer = "[MP4Writer] ";
inline constexpr std::string_view captureController = "[CaptureController] ";
inline constexpr std::string_view serialQueue = "[SerialQueue] ";
inline constexpr std::string_view sessionArtifactStore = "[SessionArtifactStore] ";
} // namespace LogPrefix

// Diagnostics that must not stop a recording go to the system log, one line each, behind a
// component prefix such as "[REC] ", "[MP4Writer] " or "[CaptureController] ". Standard error
// is reserved for the protocol diagnostics of the standard-input host.
void logLine(std::string_view prefix, std::string_view message);

// The text logLine() hands to the system log. Messages often carry the description of an outside
// error, so line breaks and other control characters become spaces: one call, one line.
std::string logLineText(std::string_view prefix, std::string_view message);

} // namespace wexi
