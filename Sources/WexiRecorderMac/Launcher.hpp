#pragma once

#include <string_view>

namespace wexi::WexiRecorderMac {

// The process entry: checks for "--stdio", prepares the session root, writes the hello, and only
// then loads the recorder's library `library` (a file name, found beside the executable) with
// the media, display, sound and camera libraries it needs, and runs its session. Until the
// library is in, the host's commands wait unread. When it cannot be loaded (a library missing
// from the machine, say), the session goes on without it: every command but
// "application.shutdown" is answered with an internal error that names what is missing.
// "--help" without "--stdio" prints the usage. Answers the exit status: a failure whenever the
// session could not start (no "--stdio", no session root, no hello, no recorder).
int launch(int argc, char** argv, std::string_view library);

} // namespace wexi::WexiRecorderMac
