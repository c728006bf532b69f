#pragma once

#include <string_view>

namespace wexi::WexiRecorderMac {

// The process entry: checks for "--stdio", runs the one session with the host on a thread of
// its own while the main thread serves its work loop, and answers the exit status (always 0).
int main(int argc, char** argv);

// Writes one diagnostic line to standard error; a failure to write is ignored.
void writeDiagnostic(std::string_view text);

} // namespace wexi::WexiRecorderMac
