/*
 * Encodes messages as JSON lines and writes them out under one lock, so lines from concurrent
 * callers do not interleave.
 */
#include "RecorderMacCore/EventWriter.hpp"

#include "RecorderProtocol/JSONLine.hpp"

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace wexi {

void EventWriter::write(const Json& message) {
    writeLine(encodeJSONLine(message));
}

void EventWriter::writeLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    while (!line.empty()) {
        const ssize_t written = ::write(output_, line.data(), line.size());
        if (written < 0) {
            // A signal came before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "write to standard output");
        }
        // A write may be partial: after 60 of 100 bytes, the loop sends the other 40.
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace wexi
