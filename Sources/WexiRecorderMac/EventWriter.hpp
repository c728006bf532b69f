#pragma once

#include "Platform/Base/PosixFiles.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderProtocol/JSONReader.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

namespace wexi {

// The one writer of standard output: the hello, every result and every event pass through it as
// whole lines. A line is encoded before anything is written, so a message that cannot be encoded
// writes nothing, and it is handed to the system in one locked write loop, so two lines never
// interleave and the host sees each line as soon as it exists. The writer calls nothing back (its
// report only writes a line elsewhere), so it may be called while a caller holds its own lock.
//
// A host that stops reading fills the output, and a write then waits for it to drain, holding up
// whoever writes (the command loop, the service with its lock): the host may read again. Once the
// session is ending, though, nothing may hold it up: a write whose output has not drained for the
// stall bound gives the output up, and so does a write to an output that the host closed. From
// then on every line is dropped, which the host, not reading, cannot tell from lines it did not
// read; the first drop is reported once.
class EventWriter {
public:
    using Clock = std::chrono::steady_clock;

    // How long a full output may stand once the session ends: a host that reads at all drains it
    // far sooner.
    static constexpr std::chrono::milliseconds defaultStallBound{2000};

    struct Options {
        // Readable once the process is asked to end (an ending signal); -1 for none. Waited on,
        // never read.
        int endRequest = -1;
        // The host's end of the session: its hang-up ends the session as an end request does;
        // -1 for none. Waited on, never read.
        int input = -1;
        std::chrono::milliseconds stallBound = defaultStallBound;
        // Told, once, why the writer gave the output up.
        std::function<void(std::string_view)> report;
    };

    // Writes to the file descriptor, which stays owned by the caller.
    explicit EventWriter(int output) : EventWriter(output, Options{}) {}
    EventWriter(int output, Options options);

    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Encodes one message as a compact JSON line and writes it. True when written; false when the
    // output was given up (closed by the host, or not drained while the session ends) and the
    // line dropped. EncodingError when the message cannot be encoded; std::system_error when the
    // write fails otherwise.
    bool write(const Json& message);

    // Writes bytes that are already one line, line feed included; as write().
    bool writeLine(std::string_view line);

    // The session ends (its input ended, or the host asked it to): from now on an output that
    // does not drain within the stall bound is given up. Never waits, so it may be called while
    // another thread waits in a write.
    void beginShutdown();

private:
    // Waits until a piece of a line can be written without blocking. False when the session is
    // ending and the output has not drained for the stall bound.
    bool awaitRoom() WEXI_REQUIRES(mutex_);
    void giveUp(std::string_view why) WEXI_REQUIRES(mutex_);

    const Options options_;
    // Readable once beginShutdown() was called, to wake a write that waits.
    const posix::UniqueFd shutdownWake_;
    std::atomic<bool> shuttingDown_{false};

    Mutex mutex_;
    // Written under the lock, so that lines from several threads never interleave.
    const int output_ WEXI_GUARDED_BY(mutex_);
    Clock::time_point lastDrained_ WEXI_GUARDED_BY(mutex_);
    bool gaveUp_ WEXI_GUARDED_BY(mutex_) = false;
};

} // namespace wexi
