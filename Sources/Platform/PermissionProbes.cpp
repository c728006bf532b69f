#include "Platform/PermissionProbes.hpp"

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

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

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct Freer {
    void operator()(void* memory) const { std::free(memory); }
};

enum class PixelRead { read, refused, unreachable };

// xcb rather than Xlib: Xlib ends the process when a server breaks the connection, even in the
// middle of opening the display, before any handler of ours could be installed for it.
PixelRead readRootPixelOnce(const std::string& displayName, std::int16_t x, std::int16_t y) {
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection;
    {
        // Connecting reads the authority file through libXau, which keeps the file's name in a
        // static buffer; two probes (a late one and a new one) must not fill it at once.
        static std::mutex authorityFileName;
        const std::lock_guard guard(authorityFileName);
        connection.reset(
            xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber));
    }
    if (!connection)
        return PixelRead::unreachable;
    switch (xcb_connection_has_error(connection.get())) {
    case 0:
        break;
    case XCB_CONN_ERROR:
        return PixelRead::unreachable;
    default:
        return PixelRead::refused; // a bad name, an unknown screen, or authorisation refused
    }
    xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && screen.rem > 0; ++i)
        xcb_screen_next(&screen);
    if (screen.rem <= 0)
        return PixelRead::refused;
    xcb_generic_error_t* error = nullptr;
    const std::unique_ptr<xcb_get_image_reply_t, Freer> pixel(
        xcb_get_image_reply(connection.get(),
                            xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                                          screen.data->root, x, y, 1, 1, ~0u),
                            &error));
    const std::unique_ptr<xcb_generic_error_t, Freer> refusal(error);
    if (pixel != nullptr && refusal == nullptr)
        return PixelRead::read;
    return refusal != nullptr ? PixelRead::refused : PixelRead::unreachable;
}

// An X server may drop a new connection before its setup when another client has just left
// (Xvfb does so for about one connection in four made in quick succession). That says nothing
// about whether the screen may be read, so a dropped connection is tried again a few times.
bool readRootPixel(const std::string& displayName, std::int16_t x, std::int16_t y) {
    constexpr int attempts = 4;
    for (int attempt = 1;; ++attempt) {
        const PixelRead result = readRootPixelOnce(displayName, x, y);
        if (result != PixelRead::unreachable || attempt == attempts)
            return result == PixelRead::read;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

bool canReadXDisplayPixel(const std::string& displayName, std::int16_t x, std::int16_t y,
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
