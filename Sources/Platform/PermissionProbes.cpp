#include "Platform/PermissionProbes.hpp"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexi {

namespace {

// Runs the probe on a thread of its own and waits at most the time limit for its answer; a late
// answer is dropped and counts as false.
bool answerWithin(std::chrono::milliseconds timeLimit, std::function<bool()> probe) {
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> future = answer->get_future();
    try {
        std::thread([answer, probe = std::move(probe)] {
            bool result = false;
            try {
                result = probe();
            } catch (...) {
            }
            answer->set_value(result);
        }).detach();
    } catch (const std::system_error&) {
        return false; // no thread to probe on: nothing can be said to be reachable
    }
    if (future.wait_for(timeLimit) != std::future_status::ready)
        return false;
    return future.get();
}

// Protocol errors on this one connection are noted here instead of reaching the process-wide
// handler, whose default ends the process. Xlib calls the handler on the thread that is waiting
// for the reply, which is the probing thread.
thread_local bool xRequestFailed = false;

int noteXError(Display*, xError*, XExtCodes*, int* returnCode) {
    xRequestFailed = true;
    // What the failed request answers; left unset, Xlib goes on to read a reply that never came.
    *returnCode = 0;
    return 1; // handled: the process-wide handler is not called
}

// A connection that breaks is marked dead instead of ending the process.
void keepProcessOnIoError(Display*, void*) {}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

bool readRootPixel(const std::string& displayName, int x, int y) {
    std::unique_ptr<Display, DisplayCloser> display(
        XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()));
    if (!display)
        return false;
    XSetIOErrorExitHandler(display.get(), keepProcessOnIoError, nullptr);
    XExtCodes* codes = XAddExtension(display.get());
    if (codes == nullptr)
        return false;
    XESetError(display.get(), codes->extension, noteXError);
    xRequestFailed = false;
    const std::unique_ptr<XImage, ImageDestroyer> pixel(
        XGetImage(display.get(), DefaultRootWindow(display.get()), x, y, 1, 1, AllPlanes, ZPixmap));
    return pixel != nullptr && !xRequestFailed;
}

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
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 ||
            pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0)
            return false;
    }
}

bool isVideoNodeName(const std::string& name) {
    constexpr std::string_view stem = "video";
    if (name.size() <= stem.size() || !name.starts_with(stem))
        return false;
    return name.find_first_not_of("0123456789", stem.size()) == std::string::npos;
}

bool scanVideoNodes(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (!isVideoNodeName(it->path().filename().string()))
            continue;
        struct stat info {};
        if (stat(it->path().c_str(), &info) != 0 || !S_ISCHR(info.st_mode))
            continue;
        if (faccessat(AT_FDCWD, it->path().c_str(), R_OK | W_OK, AT_EACCESS) == 0)
            return true;
    }
    return false;
}

} // namespace

bool canReadXDisplay(const std::string& displayName, std::chrono::milliseconds timeLimit) {
    return canReadXDisplayPixel(displayName, 0, 0, timeLimit);
}

bool canReadXDisplayPixel(const std::string& displayName, int x, int y,
                          std::chrono::milliseconds timeLimit) {
    return answerWithin(timeLimit,
                        [displayName, x, y] { return readRootPixel(displayName, x, y); });
}

bool canConnectToPulseAudio(const std::string& serverName, std::chrono::milliseconds timeLimit) {
    return answerWithin(
        timeLimit, [serverName, timeLimit] { return reachPulseServer(serverName, timeLimit); });
}

bool hasAccessibleVideoDevice(const std::filesystem::path& deviceFolder,
                              std::chrono::milliseconds timeLimit) {
    return answerWithin(timeLimit, [deviceFolder] { return scanVideoNodes(deviceFolder); });
}

} // namespace wexi
