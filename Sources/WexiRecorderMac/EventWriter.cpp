#include "WexiRecorderMac/EventWriter.hpp"

#include "Platform/Base/PosixFiles.hpp"
#include "RecorderProtocol/JSONLine.hpp"

namespace wexi {

void EventWriter::write(const Json& message) {
    writeLine(encodeJSONLine(message));
}

void EventWriter::writeLine(std::string_view line) {
    MutexLock lock(mutex_);
    posix::writeAll(output_, line, "standard output");
}

} // namespace wexi
