/*
 * Keeps one libpulse context alive on a threaded main loop and turns libpulse's callbacks into
 * blocking calls with a deadline. A caller holding a Guard gets a context from connectedLocked,
 * starts an operation on it and hands that to awaitLocked; both block in waitLocked, which gives
 * up the loop's lock while it sleeps so that the loop's thread can run callbacks. Those callbacks
 * record a change and signal, and the sleeper then tests its condition again. The context pointer,
 * the ready flag and the lost handler are shared under that lock.
 */
#include "Platform/Pulse/PulseContextLoop.hpp"

#include "Platform/Base/Log.hpp"
#include "Platform/Pulse/PulseError.hpp"

#include <cassert>
#include <cstdlib>
#include <new>

#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

namespace wexi {

namespace {

// Lives on the stack of waitLocked, which frees the timer before it returns, so ring never sees a
// dead one.
struct Alarm {
    pa_threaded_mainloop* loop;
    bool rang = false;
};

void ring(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* alarm = static_cast<Alarm*>(userdata);
    alarm->rang = true;
    pa_threaded_mainloop_signal(alarm->loop, 0);
}

struct OperationState {
    pa_threaded_mainloop* loop;
    bool finished = false;
};

// The wake is what counts for awaitLocked: its condition reads the operation's own state again.
void operationFinished(pa_operation*, void* userdata) {
    auto* state = static_cast<OperationState*>(userdata);
    state->finished = true;
    pa_threaded_mainloop_signal(state->loop, 0);
}

} // namespace

PulseContextLoop::PulseContextLoop(std::string serverName, std::string clientName,
                                   std::chrono::milliseconds timeLimit)
    : serverName_(std::move(serverName)), clientName_(std::move(clientName)),
      timeLimit_(timeLimit) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr)
        throw std::bad_alloc();
    pa_threaded_mainloop_set_name(loop_, "wexi-pulse");
    // A constructor that throws gets no destructor call, so a failed start has to free the loop by
    // hand.
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        throw PulseError(PulseError::Kind::unreachable, "the client thread could not start");
    }
}

PulseContextLoop::~PulseContextLoop() {
    assert(!inLoopThread());
    {
        // The thread still runs here, so the context is dropped under the lock. The lock must be
        // free again before the stop below: stopping joins the thread, which needs the lock to
        // finish.
        Guard guard(*this);
        connectionLost_ = nullptr;
        dropContextLocked();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

// locked_ remembers the choice made here, so the destructor unlocks only what this Guard locked.
PulseContextLoop::Guard::Guard(PulseContextLoop& loop)
    : loop_(loop), locked_(!loop.inLoopThread()) {
    if (locked_)
        pa_threaded_mainloop_lock(loop_.loop_);
}

PulseContextLoop::Guard::~Guard() {
    if (locked_)
        pa_threaded_mainloop_unlock(loop_.loop_);
}

bool PulseContextLoop::inLoopThread() const {
    return pa_threaded_mainloop_in_thread(loop_) != 0;
}

void PulseContextLoop::assertInLoopThread() const {
    if (!inLoopThread()) {
        logLine(LogPrefix::recorder, "a callback of " + clientName_ + " ran off its loop's thread");
        std::abort();
    }
}

void PulseContextLoop::onContextState(pa_context* context, void* self) {
    auto* owner = static_cast<PulseContextLoop*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        owner->wasReady_ = true;
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // Only a connection that had been ready counts as lost; a failed attempt is reported by
        // connectedLocked's exception instead. Clearing wasReady_ before the call keeps a second
        // final state from reporting the same loss twice.
        if (owner->wasReady_ && context == owner->context_) {
            owner->wasReady_ = false;
            if (owner->connectionLost_)
                owner->connectionLost_();
        }
        break;
    default:
        break;
    }
    // Runs for every state, so that the wait in connectedLocked looks at the context again.
    pa_threaded_mainloop_signal(owner->loop_, 0);
}

void PulseContextLoop::dropContextLocked() {
    if (context_ == nullptr)
        return;
    // The callbacks go first: disconnecting changes the context's state, and with the callback
    // still set a deliberate drop would be reported as a lost connection.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    wasReady_ = false;
}

pa_context* PulseContextLoop::readyContextLocked() const {
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY)
        return context_;
    return nullptr;
}

pa_context* PulseContextLoop::connectedLocked(Deadline deadline) {
    if (pa_context* ready = readyContextLocked())
        return ready;
    // A context that failed cannot be connected again, so whatever is left of it is dropped and a
    // new one is made.
    dropContextLocked();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName_.c_str());
    if (context_ == nullptr)
        throw PulseError(PulseError::Kind::unreachable, "no client context could be made");
    pa_context_set_state_callback(context_, &PulseContextLoop::onContextState, this);
    // An empty server name becomes null, which leaves the choice of server to libpulse. Without
    // autospawn an absent server is an error rather than something this call starts.
    if (pa_context_connect(context_, serverName_.empty() ? nullptr : serverName_.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // The error number is read before the drop, which clears context_.
        const int code = pa_context_errno(context_);
        dropContextLocked();
        throw PulseError(PulseError::Kind::unreachable, "the sound server cannot be reached", code);
    }
    const bool settled = waitLocked(deadline, [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        // Ends on failure as well as on success, so a refused connection is reported at once
        // rather than at the deadline.
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) {
        dropContextLocked();
        throw PulseError(PulseError::Kind::timedOut, "the sound server did not answer in time");
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        const int code = pa_context_errno(context_);
        dropContextLocked();
        throw PulseError(PulseError::Kind::unreachable, "the sound server cannot be reached", code);
    }
    return context_;
}

bool PulseContextLoop::waitLocked(Deadline deadline, const std::function<bool()>& done) {
    // Asked before the clock, so a condition that already holds succeeds even when the deadline
    // has passed.
    if (done())
        return true;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole microseconds: 800 ns left becomes 0 and counts as expired.
    if (left.count() <= 0)
        return false;
    Alarm alarm{loop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    const auto usec = static_cast<pa_usec_t>(left.count());
    pa_time_event* timer = nullptr;
    // The context's timer takes libpulse's own clock; without a context the loop's plain timer
    // needs a time of day, so the same remaining time is added to the wall clock.
    if (context_ != nullptr) {
        timer = pa_context_rttime_new(context_, pa_rtclock_now() + usec, &ring, &alarm);
    } else {
        struct timeval when {};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, usec);
        timer = api->time_new(api, &when, &ring, &alarm);
    }
    // A signal wakes every waiter of the loop, whatever it was meant for, so both conditions are
    // tested after each wake.
    while (!done() && !alarm.rang)
        pa_threaded_mainloop_wait(loop_);
    if (timer != nullptr)
        api->time_free(timer);
    // Asked once more, since the condition may have come true together with the alarm.
    return done();
}

void PulseContextLoop::signal() {
    pa_threaded_mainloop_signal(loop_, 0);
}

void PulseContextLoop::awaitLocked(pa_operation* operation, Deadline deadline,
                                   const std::string& what) {
    if (operation == nullptr) {
        throw PulseError(PulseError::Kind::refused, what + " was refused",
                         context_ != nullptr ? pa_context_errno(context_) : 0);
    }
    OperationState state{loop_};
    pa_operation_set_state_callback(operation, &operationFinished, &state);
    const bool finished = waitLocked(deadline, [operation] {
        return pa_operation_get_state(operation) != PA_OPERATION_RUNNING;
    });
    // Cleared before the cancel, which changes the state again, and before state leaves the stack.
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    if (!finished)
        pa_operation_cancel(operation);
    const bool cancelled = pa_operation_get_state(operation) == PA_OPERATION_CANCELLED;
    pa_operation_unref(operation);
    // Tested before cancelled, because the cancel above also leaves the operation cancelled and a
    // timeout would pass for a lost connection.
    if (!finished)
        throw PulseError(PulseError::Kind::timedOut, what + " got no answer in time");
    if (cancelled) {
        throw PulseError(PulseError::Kind::unreachable, what + " ended with the connection",
                         context_ != nullptr ? pa_context_errno(context_) : 0);
    }
}

void PulseContextLoop::setConnectionLostHandler(std::function<void()> handler) {
    Guard guard(*this);
    connectionLost_ = std::move(handler);
}

int PulseContextLoop::lastErrorLocked() const {
    return context_ != nullptr ? pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED;
}

} // namespace wexi
