#pragma once

// The recorder's library as the executable sees it: one C entry point, looked up by name once
// the library is loaded, so that nothing of C++ crosses between the two.

namespace wexi::WexiRecorderMac {

// Runs the session after the hello (runSession) with the process's arguments and the
// descriptor of its ending signals (-1 for none); answers the process's exit status.
using SessionEntry = int (*)(int argc, char** argv, int endRequest);

inline constexpr const char* sessionEntryName = "wexiRecorderRunSession";

} // namespace wexi::WexiRecorderMac
