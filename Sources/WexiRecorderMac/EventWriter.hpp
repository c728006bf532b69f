#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderProtocol/JSONReader.hpp"

#include <string_view>

namespace wexi {

// The one writer of standard output: the hello, every result and every event pass through it as
// whole lines. A line is encoded before anything is written, so a message that cannot be encoded
// writes nothing, and it is handed to the system in one locked write loop, so two lines never
// interleave and the host sees each line as soon as it exists. The writer calls nothing back, so
// it may be called while a caller holds its own lock.
class EventWriter {
public:
    // Writes to the file descriptor, which stays owned by the caller.
    explicit EventWriter(int output) noexcept : output_(output) {}

    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Encodes one message as a compact JSON line and writes it. EncodingError when the message
    // cannot be encoded; std::system_error when the write fails (a broken pipe included).
    void write(const Json& message);

    // Writes bytes that are already one line, line feed included.
    void writeLine(std::string_view line);

private:
    // Written under the lock, so that lines from several threads never interleave.
    const int output_ WEXI_GUARDED_BY(mutex_);
    Mutex mutex_;
};

} // namespace wexi
