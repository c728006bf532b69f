#pragma once

// What the program says to its host with none of the recorder's libraries: the hello, the
// diagnostics, the command loop. The executable is made of this and little more, so that it
// starts and greets its host at once; the recorder itself comes in a library loaded after the
// hello (WexiRecorderMac.hpp).

#include "Platform/Base/PosixFiles.hpp"
#include "RecorderProtocol/RecorderCommand.hpp"
#include "RecorderProtocol/RecorderHello.hpp"
#include "RecorderProtocol/RecorderResult.hpp"
#include "WexiRecorderMac/EventWriter.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wexi::WexiRecorderMac {

// The hello of this build: its version, platform, architecture and fixed capabilities.
RecorderHello makeHello();

// The process's environment as names and values.
std::map<std::string, std::string> processEnvironment();

// Writes one diagnostic line to standard error; a failure to write is ignored.
void writeDiagnostic(std::string_view text);

// The arguments of the process, and whether "--stdio" and "--help" are among them.
struct ProgramArguments {
    std::vector<std::string> values;
    bool stdio = false;
    bool help = false;
};
ProgramArguments readArguments(int argc, char** argv);

// Hosts and desktops end their children with SIGTERM, SIGINT or SIGHUP; each must end the
// session as the end of input does. Blocks them for every thread started after this call and
// answers a descriptor that becomes readable once one arrives; an empty descriptor when none
// can be had (the signals then keep their default action).
posix::UniqueFd receiveEndingSignals();

// How the writer of standard output learns that the session ends (`endRequest` readable, the
// input hung up) and where it says that it gave the output up: standard error.
EventWriter::Options standardOutputOptions(int endRequest);

// Answers the host's command lines with `handle` until standard input ends, the host asks to
// shut down, or `endRequest` becomes readable; then tells the writer that the session ends. A
// line that does not decode, or a result that cannot be encoded or written, is reported on
// standard error and the loop reads on; an output that the writer gave up is reported by the
// writer, once.
void readCommands(const std::function<RecorderResult(const RecorderCommand&)>& handle,
                  EventWriter& writer, int endRequest);

} // namespace wexi::WexiRecorderMac
