/*
 * Finds out whether a server accepts a client by opening a short-lived connection on a main loop
 * of its own and turning that loop by hand until the context is ready, has failed or has run out
 * of time. The public call passes this attempt to answerWithin with the same limit that the
 * attempt uses for its own deadline.
 */
#include "Platform/Pulse/PulseServerProbe.hpp"

#include <memory>

#include <pulse/context.h>
#include <pulse/mainloop.h>

namespace wexi {

namespace {

struct MainloopFreer {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextReleaser {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

bool reachPulseServer(const std::string& serverName, std::chrono::milliseconds timeLimit) {
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    const std::unique_ptr<pa_mainloop, MainloopFreer> loop(pa_mainloop_new());
    if (!loop)
        return false;
    // Declared after the loop so that it is destroyed first: the context works through the loop's
    // API and must be released while the loop exists.
    const std::unique_ptr<pa_context, ContextReleaser> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "wexi-permission-probe"));
    if (!context)
        return false;
    if (pa_context_connect(context.get(), serverName.empty() ? nullptr : serverName.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    for (;;) {
        switch (pa_context_get_state(context.get())) {
        case PA_CONTEXT_READY:
            return true;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            return false;
        default:
            break;
        }
        // Worked out anew on each pass, since connecting takes several wake-ups that share one
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 ||
            pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0)
            return false;
    }
}

} // namespace

bool canConnectToPulseAudio(const std::string& serverName, std::chrono::milliseconds timeLimit) {
    return answerWithin(
        timeLimit, [serverName, timeLimit] { return reachPulseServer(serverName, timeLimit); });
}

} // namespace wexi
