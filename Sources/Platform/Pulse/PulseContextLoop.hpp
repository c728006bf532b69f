#pragma once

// Used only by the .cpp files of this folder: it names libpulse's types, which the targets above
// this one do not see.

#include "Platform/Base/ThreadAnnotations.hpp"

#include <chrono>
#include <functional>
#include <string>

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

namespace wexi {

// One connection to the sound server with the thread that serves it. libpulse calls back on that
// thread with the loop's lock held; every other thread takes the lock (a Guard) before it
// touches the context or a stream of it. Every wait is bounded by the time limit, so a server that
// stops answering fails the call instead of hanging it.
//
// To clang's analysis the loop is the capability its lock is: state that the callbacks share with
// other threads is WEXI_GUARDED_BY the loop, and a Guard or a callback's assertion holds it.
class WEXI_CAPABILITY("sound server loop") PulseContextLoop {
public:
    // Starts the thread; connects nothing yet.
    PulseContextLoop(std::string serverName, std::string clientName,
                     std::chrono::milliseconds timeLimit);
    // Drops the connection and joins the thread. Must not run on the loop's own thread.
    ~PulseContextLoop();
    PulseContextLoop(const PulseContextLoop&) = delete;
    PulseContextLoop& operator=(const PulseContextLoop&) = delete;

    // Holds the loop's lock; on the loop's own thread, which holds it already, does nothing.
    class WEXI_SCOPED_CAPABILITY Guard {
    public:
        explicit Guard(PulseContextLoop& loop) WEXI_ACQUIRE(loop);
        ~Guard() WEXI_RELEASE();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        PulseContextLoop& loop_;
        bool locked_;
    };

    using Deadline = std::chrono::steady_clock::time_point;

    std::chrono::milliseconds timeLimit() const { return timeLimit_; }
    Deadline deadline() const { return std::chrono::steady_clock::now() + timeLimit_; }
    bool inLoopThread() const;
    // For the callbacks, which libpulse runs on the loop's thread with the lock held: anywhere
    // else the lock is not held, and the process stops, naming the loop's client.
    void assertInLoopThread() const WEXI_ASSERT_CAPABILITY(this);

    // Under the lock: a ready context, connecting (again, after a loss) when there is none.
    // Throws PulseError.
    pa_context* connectedLocked(Deadline deadline);
    // Under the lock: the context when it is ready, else null.
    pa_context* readyContextLocked() const;

    // Under the lock: lets the loop run until `done` answers true or the deadline passes; false
    // on the deadline. Callbacks that change what `done` reads call signal().
    bool waitLocked(Deadline deadline, const std::function<bool()>& done);
    // From a callback on the loop's thread: wakes the waiters.
    void signal();

    // Under the lock: waits for the operation (and unreferences it); at the deadline cancels it,
    // so its callback never runs, and throws PulseError timedOut naming `what`.
    void awaitLocked(pa_operation* operation, Deadline deadline, const std::string& what);

    // Called on the loop's thread, with the lock held, when a ready connection is lost. It must
    // not wait for the loop.
    void setConnectionLostHandler(std::function<void()> handler);

    // Under the lock: the server's last error number.
    int lastErrorLocked() const;

private:
    static void onContextState(pa_context* context, void* self);
    void dropContextLocked();

    const std::string serverName_;
    const std::string clientName_;
    const std::chrono::milliseconds timeLimit_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool wasReady_ = false;
    std::function<void()> connectionLost_;
};

} // namespace wexi
