#pragma once

#include <string_view>

namespace wexi {

// Diagnostics that must not stop a recording go to the system log, one line each, behind a
// component prefix such as "[REC] ", "[MP4Writer] " or "[CaptureController] ". Standard error
// is reserved for the protocol diagnostics of the standard-input host.
void logLine(std::string_view prefix, std::string_view message);

} // namespace wexi
