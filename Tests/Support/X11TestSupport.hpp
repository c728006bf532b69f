#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/X11/X11Geometry.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <xcb/xcb.h>

namespace wexi::testing {

using namespace std::chrono_literals;

// For waits that must end: a loaded test machine can be slow, and a wait that runs out is a
// failure, never a measurement.
inline constexpr std::chrono::seconds patience{20};

// A child process, killed and reaped when let go.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& display,
                 int* standardInput = nullptr, int* standardOutput = nullptr);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // SIGKILL and reap now.
    void kill();

private:
    pid_t pid_ = -1;
};

// An Xvfb of the test's own, on a display number drawn at random among those free.
class PrivateXServer {
public:
    explicit PrivateXServer(int width = 640, int height = 480);
    ~PrivateXServer();

    const std::string& display() const { return display_; }
    // Ends the server at once, as a crash would.
    void kill() { server_->kill(); }
    // Stops the server's process (SIGSTOP), as a server does that hangs: it keeps every
    // connection and answers nothing until resume() (SIGCONT).
    void suspend();
    void resume();
    // Ends the server at once and starts a new one on the same display, as a desktop whose X
    // server crashed and came back; returns once the new one accepts connections.
    void restart();
    // Runs a command (xrandr, xdotool) against this server; its exit status.
    int run(const std::string& command) const;
    // Starts jwm and waits until it manages the screen.
    void startWindowManager();

private:
    // Starts Xvfb on `display`; returns once it accepts connections.
    void start(const std::string& display);

    std::string screen_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> windowManager_;
    std::string display_;
};

// Runs `work` on a thread of its own and waits at most `limit` for it; false when it was still
// running then, after `unblock` made it return (a server killed or resumed), so that a hang
// fails the test instead of holding it.
bool endsWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                const std::function<void()>& unblock);

// What an X server answers to a client's connection setup: one 64x64 screen of depth 24.
std::vector<std::uint8_t> fakeXSetupReply();

// A display whose server takes every connection and says nothing, as a server does that hangs:
// a Unix socket (and the abstract one xcb tries first) on a display number drawn among those
// free. The connections are held open until it goes, which ends them.
class SilentXServer {
public:
    enum class Silence {
        fromTheStart, // not even the connection's setup is answered
        afterSetup,   // the setup is answered (fakeXSetupReply), no request ever is
    };
    explicit SilentXServer(Silence silence = Silence::fromTheStart);
    ~SilentXServer();
    SilentXServer(const SilentXServer&) = delete;
    SilentXServer& operator=(const SilentXServer&) = delete;

    const std::string& display() const { return display_; }
    // The connections it took so far.
    int connections() const;

private:
    void serve();

    const Silence silence_;
    std::string display_;
    std::string path_;
    int listeners_[2] = {-1, -1};
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<int> accepted_;
    std::thread thread_;
};

// Another application: the x11-window-helper process (see its source for the commands).
class WindowHelper {
public:
    explicit WindowHelper(const std::string& display);
    ~WindowHelper();

    // Sends one command and returns the value of its "ok" answer; throws on "error".
    std::string command(const std::string& line);
    std::uint32_t create(const X11Rect& rect, std::uint32_t rgb, const std::string& title,
                         bool map = true, bool overrideRedirect = false,
                         const std::string& className = "HelperApp");
    pid_t pid() const { return process_->pid(); }

private:
    int toHelper_ = -1;
    int fromHelper_ = -1;
    std::unique_ptr<ChildProcess> process_;
    std::string pending_;
};

// The test process's own connection: its windows are "the host's".
class HostWindows {
public:
    explicit HostWindows(const std::string& display);
    ~HostWindows();

    std::uint32_t create(const X11Rect& rect, std::uint32_t rgb, bool map = true,
                         bool overrideRedirect = false);
    void map(std::uint32_t window);
    void unmap(std::uint32_t window);
    void move(std::uint32_t window, int x, int y);
    void destroy(std::uint32_t window);
    // A pixmap of one colour published as the root's background (_XROOTPMAP_ID).
    void setRootBackground(std::uint32_t rgb);
    void warpPointer(int x, int y);
    // Every request so far is done by the server.
    void sync();

    xcb_connection_t* connection() const { return connection_; }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::vector<std::uint32_t> windows_;
};

// Frames a stream delivered, for waiting on. Only the last few are kept: a stream lends its
// frames from a small pool and skips ticks while a consumer holds them all.
class FrameCollector {
public:
    static constexpr std::size_t kept = 3;

    void add(VideoFrame frame);
    void ended(std::string reason);
    // Waits until `accept` holds for a frame delivered after this call began, or the stream
    // ended or the limit passed; that frame, or an empty one.
    VideoFrame waitForFrame(const std::function<bool(const VideoFrame&)>& accept,
                            std::chrono::milliseconds limit = patience);
    // Waits until `count` more frames came after this call began; false when the stream ended.
    bool waitForFrames(int count);
    bool waitForEnd(std::chrono::milliseconds limit = patience);
    // Called for every frame delivered from now on, on the stream's thread.
    void watch(std::function<void(const VideoFrame&)> watcher);
    std::vector<VideoFrame> recent() const;
    std::size_t count() const;
    std::vector<std::string> ends() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<VideoFrame> recent_;
    std::size_t count_ = 0;
    std::function<bool(const VideoFrame&)> accept_;
    VideoFrame accepted_;
    std::function<void(const VideoFrame&)> watcher_;
    std::vector<std::string> ends_;
};

struct Colour {
    std::uint8_t red = 0, green = 0, blue = 0;
    friend bool operator==(const Colour&, const Colour&) = default;
};
Colour colourOf(std::uint32_t rgb);
Colour pixelAt(const VideoFrame& frame, int x, int y);
std::string describe(const Colour& colour);

} // namespace wexi::testing
