/*
 * Starts child processes, real and fake X servers, and windows for tests to work on, and gathers
 * the video frames a stream delivers. A process is spawned with its own DISPLAY and optional
 * pipes, and readLine takes the answers of the X server and the window helper from those pipes
 * under a deadline, so a silent partner becomes an exception. Owners kill and reap their children
 * when they go. The fake server and the frame collector are each shared between two threads and
 * guard their state with a mutex. Loading this code also makes the process ignore SIGPIPE.
 */
#include "Support/X11TestSupport.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wexi::testing {

namespace {

// Returns one line without its newline. Bytes read past it stay in `pending` for the next call: a
// read of "ok 5\nok" returns "ok 5" and leaves "ok", so callers must pass the same string for the
// same descriptor.
std::string readLine(int fd, std::string& pending, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at before polling: a whole line may already be here from an earlier read, and
        // waiting for fresh input could then run into the deadline.
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("no answer in time");
        pollfd wait{fd, POLLIN, 0};
        // A timeout and an interrupted poll both go round again, where the deadline check above
        // decides whether to give up.
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[256];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // Zero is end of file: the writer is gone. An unfinished line is not returned.
        if (got <= 0)
            throw std::runtime_error("the other side closed");
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

// The caller owns the pipe ends handed back through the pointers and closes them itself; a null
// pointer means no pipe. An empty `display` starts the child without any DISPLAY.
ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& display,
                           int* standardInput, int* standardOutput) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on 0
    // and 1 lack the flag and survive. Otherwise the child would hold the write end of its own
    // input and never see it end.
    if (standardInput && pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (standardOutput && pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (standardInput)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (standardOutput)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devNull, 2);
    if (!standardOutput)
        posix_spawn_file_actions_adddup2(&actions, devNull, 1);

    // The match includes the "=", so only DISPLAY itself is left out and variables whose names
    // merely begin with it are kept.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "DISPLAY=", 8) != 0)
            environment.emplace_back(*entry);
    if (!display.empty())
        environment.push_back("DISPLAY=" + display);
    // These arrays point into the strings of `arguments` and `environment`, so both must be
    // complete before the first pointer is taken: another push_back could move the strings. A null
    // pointer ends each array.
    std::vector<char*> argv, envp;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Looks the program up in PATH and returns the error number itself rather than setting errno.
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(devNull);
    if (standardInput) {
        close(in[0]);
        *standardInput = in[1];
    }
    // While this process held a copy of the write end, reading the output would not see end of
    // file after the child died.
    if (standardOutput) {
        close(out[1]);
        *standardOutput = out[0];
    }
    if (spawned != 0)
        throw std::runtime_error("cannot start " + arguments.front());
}

ChildProcess::~ChildProcess() {
    kill();
}

// Can be called repeatedly: the pid is forgotten once reaped, so the destructor after an explicit
// kill() does nothing and cannot hit an unrelated process that got the same number. SIGKILL also
// ends a process stopped by SIGSTOP.
void ChildProcess::kill() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    // A signal may interrupt the wait, and leaving then would keep a zombie.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

PrivateXServer::PrivateXServer(int width, int height)
    : screen_(std::to_string(width) + "x" + std::to_string(height) + "x24") {
    // A number drawn from a wide range rather than the lowest free one that Xvfb would pick:
    // tests run side by side, and a test that kills its server and starts it again on the same
    // number would otherwise find that number taken by another test's server in between (or
    // reach that server where it expects none).
    std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> numbers(10000, 29999);
    // Numbers skipped as busy count as attempts too, but only a failed start ends the search, from
    // attempt 20 on. When no number is busy, a missing Xvfb is thus tried 21 times before its
    // exception gets out.
    for (int attempt = 0;; ++attempt) {
        const int number = numbers(draw);
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (access(lock.c_str(), F_OK) == 0 || access(socket.c_str(), F_OK) == 0)
            continue;
        try {
            start(":" + std::to_string(number));
            return;
        } catch (const std::exception&) {
            // Taken between the look and the start: another number.
            if (attempt >= 20)
                throw;
        }
    }
}

// Sets server_ and display_. Assigning server_ kills and reaps the child it held before, which is
// how a server left by a failed attempt goes away.
void PrivateXServer::start(const std::string& display) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe");
    // Only the read end is closed on exec; the server has no use for it.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // The pipe's write end stays open in the server (not close-on-exec): -displayfd writes the
    // display number there once the server accepts connections, the one it chose when none is
    // named.
    std::vector<std::string> arguments{"Xvfb"};
    if (!display.empty())
        arguments.push_back(display);
    arguments.insert(arguments.end(), {"-displayfd", std::to_string(fds[1]), "-screen", "0",
                                       screen_, "-nolisten", "tcp", "-noreset"});
    server_ = std::make_unique<ChildProcess>(arguments, "");
    // With this copy closed, a server that dies before it is ready ends the pipe, and readLine
    // throws at once instead of waiting out its patience.
    close(fds[1]);
    std::string pending;
    try {
        // The server writes the bare number: the line "12345" becomes the display ":12345".
        display_ = ":" + readLine(fds[0], pending, patience);
    } catch (...) {
        close(fds[0]);
        throw;
    }
    close(fds[0]);
}

// The window manager goes first because it is a client of the old server; it is not started again,
// so a test that needs one calls startWindowManager() afterwards.
void PrivateXServer::restart() {
    windowManager_.reset();
    // Reaping matters here as much as killing: a killed server leaves its lock file behind, and
    // the new one takes it over only when the process named in it no longer exists.
    server_->kill();
    start(display_);
}

void PrivateXServer::suspend() {
    ::kill(server_->pid(), SIGSTOP);
}

void PrivateXServer::resume() {
    ::kill(server_->pid(), SIGCONT);
}

PrivateXServer::~PrivateXServer() {
    windowManager_.reset();
    server_.reset();
}

// Returns what std::system returns, a wait status: 0 is success, but an exit code of 1 arrives as
// 256 on Linux. The DISPLAY prefix and the redirection apply to a simple command, so a pipeline
// has to be wrapped in sh -c.
int PrivateXServer::run(const std::string& command) const {
    const std::string line = "DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1";
    return std::system(line.c_str());
}

void PrivateXServer::startWindowManager() {
    windowManager_ = std::make_unique<ChildProcess>(std::vector<std::string>{"jwm"}, display_);
    // Running once it names its check window on the root.
    for (int i = 0; i < 2000; ++i) {
        // The sh -c makes the pipeline one command, so that the redirection added by run() covers
        // both halves; the status is grep's.
        if (run("sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q \"window id\"'") == 0)
            return;
        // 2000 rounds of 10 ms make at least 20 seconds, plus the time the commands take.
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the window manager did not start");
}

// `work` must not throw, since an exception leaving the thread ends the process. `unblock` must
// really make `work` return, or the join below waits forever.
bool endsWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                const std::function<void()>& unblock) {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread runner([&] {
        work();
        const std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    });
    bool inTime = false;
    {
        std::unique_lock lock(mutex);
        // The predicate covers work that ended before this wait began, and wakeups without a
        // cause.
        inTime = ended.wait_for(lock, limit, [&] { return done; });
    }
    // Called with the mutex released: the runner needs it to set `done` before it can be joined.
    // The result stays false even though the work ends now.
    if (!inTime)
        unblock();
    runner.join();
    return inTime;
}

namespace {

// A listening Unix socket at `address` (a leading NUL names an abstract one); -1 when the name is
// taken.
int listenAt(const std::string& address) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // Copies by length, so the leading NUL of an abstract name does not cut it short. The zeroed
    // last byte ends a path.
    address.copy(name.sun_path, sizeof name.sun_path - 1);
    // Each counted byte is part of an abstract name, so a trailing NUL must not be counted or
    // clients would look for another name. For a NUL followed by "/tmp/.X11-unix/X200" that is 20
    // bytes plus the 2 before sun_path on Linux: 22.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&name), length) != 0 ||
        listen(fd, 64) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::vector<std::uint8_t> fakeXSetupReply() {
    std::vector<std::uint8_t> body;
    // Appends the lowest byte first: put(0x200000, 4) adds 00 00 20 00. The reply therefore suits
    // little-endian clients.
    const auto put = [&body](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            body.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(1, 4), put(0x200000, 4), put(0x1fffff, 4), put(0, 4); // release, id base, mask, motion
    put(4, 2), put(0xffff, 2), put(1, 1), put(1, 1);          // vendor length, request max
    put(0, 1), put(0, 1), put(32, 1), put(32, 1), put(8, 1), put(255, 1), put(0, 4);
    // Four characters, matching the vendor length given above and needing no padding to a multiple
    // of four.
    for (const char c : std::string("fake"))
        put(static_cast<std::uint8_t>(c), 1);
    put(24, 1), put(32, 1), put(32, 1), put(0, 4), put(0, 1);            // pixmap format
    put(0x100, 4), put(0x20, 4), put(0xffffff, 4), put(0, 4), put(0, 4); // screen
    put(64, 2), put(64, 2), put(10, 2), put(10, 2), put(1, 2), put(1, 2), put(0x21, 4);
    put(0, 1), put(0, 1), put(24, 1), put(1, 1);
    put(24, 1), put(0, 1), put(1, 2), put(0, 4);                                       // depth
    put(0x21, 4), put(4, 1), put(8, 1), put(256, 2), put(0xff0000, 4), put(0xff00, 4); // visual
    put(0xff, 4), put(0, 4);
    // The eight bytes before the body: success, protocol 11.0, and the body's length in units of
    // four bytes. The body is 116 bytes, so the length is 29; adding or dropping a field must keep
    // the body a multiple of four, or the client waits for bytes that do not come.
    std::vector<std::uint8_t> reply = {
        1, 0, 11, 0, 0, 0, static_cast<std::uint8_t>(body.size() / 4), 0};
    reply.insert(reply.end(), body.begin(), body.end());
    return reply;
}

SilentXServer::SilentXServer(Silence silence) : silence_(silence) {
    // The result is not looked at, as the folder usually exists already.
    mkdir("/tmp/.X11-unix", 01777);
    // Below the numbers PrivateXServer draws from, above those desktops and test scripts use.
    std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> numbers(190, 9999);
    // Ends once both sockets listen, since the second is set last. Numbers found busy count
    // towards the 50 as well.
    for (int attempt = 0; listeners_[1] < 0; ++attempt) {
        if (attempt == 50)
            throw std::runtime_error("no free display number for a silent server");
        const std::string number = std::to_string(numbers(draw));
        const std::string path = "/tmp/.X11-unix/X" + number;
        if (access(("/tmp/.X" + number + "-lock").c_str(), F_OK) == 0 ||
            access(path.c_str(), F_OK) == 0)
            continue;
        // The abstract name first: binding it is what claims the number.
        listeners_[0] = listenAt(std::string(1, '\0') + path);
        if (listeners_[0] < 0)
            continue;
        listeners_[1] = listenAt(path);
        if (listeners_[1] < 0) {
            // Gives the abstract name back, so that a number claimed only by half is not kept from
            // others.
            close(listeners_[0]);
            listeners_[0] = -1;
            continue;
        }
        display_ = ":" + number;
        path_ = path;
    }
    if (pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // Started last, because serve() uses the listeners and the stop pipe without a lock.
    thread_ = std::thread([this] { serve(); });
}

SilentXServer::~SilentXServer() {
    // Closing the write end makes poll report a hangup on the read end, which ends serve(). The
    // join must come before the other descriptors are closed, as the thread still uses them until
    // then.
    close(stop_[1]);
    thread_.join();
    close(stop_[0]);
    for (const int listener : listeners_)
        close(listener);
    // Closing a Unix socket leaves its path in the file system, where it would make the number
    // look taken.
    unlink(path_.c_str());
    const std::lock_guard lock(mutex_);
    for (const int connection : accepted_)
        close(connection);
}

int SilentXServer::connections() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(accepted_.size());
}

void SilentXServer::serve() {
    for (;;) {
        pollfd waits[3] = {
            {stop_[0], POLLIN, 0}, {listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}};
        // After an interrupted poll the revents are still the zeros set above, so the loop just
        // goes round again.
        if (poll(waits, 3, -1) < 0 && errno != EINTR)
            return;
        if (waits[0].revents != 0)
            return;
        for (int i = 1; i < 3; ++i) {
            if (waits[i].revents == 0)
                continue;
            const int connection = accept4(waits[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            if (silence_ == Silence::afterSetup) {
                // The client sends its setup request at once and waits for the answer.
                char request[512];
                pollfd setup{connection, POLLIN, 0};
                // Other clients wait while this one is given up to five seconds to send its
                // request. The connection is counted only afterwards, so connections() can lag
                // behind the client's connect.
                if (poll(&setup, 1, 5000) > 0 && read(connection, request, sizeof request) > 0) {
                    const std::vector<std::uint8_t> reply = fakeXSetupReply();
                    [[maybe_unused]] const auto sent =
                        write(connection, reply.data(), reply.size());
                }
            }
            const std::lock_guard lock(mutex_);
            // Kept open on purpose: closing it would show the client an error instead of silence.
            accepted_.push_back(connection);
        }
    }
}

WindowHelper::WindowHelper(const std::string& display) {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{WEXI_X11_WINDOW_HELPER},
                                              display, &toHelper_, &fromHelper_);
    // The first line comes before any command, so it must be taken off here or each answer would
    // be matched to the wrong command.
    if (readLine(fromHelper_, pending_, patience) != "ready")
        throw std::runtime_error("the window helper could not connect");
}

WindowHelper::~WindowHelper() {
    close(toHelper_);
    process_.reset();
    close(fromHelper_);
}

// One line out, one line back. `line` must not contain a newline: the helper would see two
// commands, and later answers would be off by one.
std::string WindowHelper::command(const std::string& line) {
    const std::string sent = line + "\n";
    if (write(toHelper_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
        throw std::runtime_error("cannot talk to the window helper");
    const std::string answer = readLine(fromHelper_, pending_, patience);
    if (answer.rfind("ok", 0) != 0)
        throw std::runtime_error("window helper: " + line + ": " + answer);
    // Drops "ok" and the space after it: "ok 42" gives "42", and a bare "ok" gives an empty
    // string.
    return answer.size() > 3 ? answer.substr(3) : std::string();
}

std::uint32_t WindowHelper::create(const X11Rect& rect, std::uint32_t rgb, const std::string& title,
                                   bool map, bool overrideRedirect, const std::string& className) {
    char colour[8];
    // Six digits and the ending NUL fit: 0xff00 becomes "00ff00". `rgb` must stay within 24 bits,
    // as a longer number would be cut.
    std::snprintf(colour, sizeof colour, "%06x", rgb);
    return static_cast<std::uint32_t>(std::stoul(command(
        "create " + std::to_string(rect.x) + " " + std::to_string(rect.y) + " " +
        std::to_string(rect.width) + " " + std::to_string(rect.height) + " " + colour + " " +
        (overrideRedirect ? "1" : "0") + " " + (map ? "1" : "0") + " " + className + " " + title)));
}

HostWindows::HostWindows(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    // xcb_connect reports failure through the connection object, not through a null pointer.
    if (xcb_connection_has_error(connection_))
        throw std::runtime_error("cannot connect to " + display);
    // Points into the setup data that the connection owns, so it is valid only until the
    // disconnect.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
}

HostWindows::~HostWindows() {
    for (const std::uint32_t window : windows_)
        xcb_destroy_window(connection_, window);
    xcb_disconnect(connection_);
}

std::uint32_t HostWindows::create(const X11Rect& rect, std::uint32_t rgb, bool map,
                                  bool overrideRedirect) {
    const xcb_window_t window = xcb_generate_id(connection_);
    // Override-redirect by default in tests of pictures: no manager moves it.
    const std::uint32_t values[] = {rgb, overrideRedirect ? 1u : 0u};
    // The server reads `values` in the order of the mask's bits, lowest first: background pixel,
    // then override-redirect.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root,
                      static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
                      static_cast<std::uint16_t>(rect.width),
                      static_cast<std::uint16_t>(rect.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (map)
        xcb_map_window(connection_, window);
    windows_.push_back(window);
    // After this round trip the window exists for other connections too, so its id can be handed
    // on at once.
    sync();
    return window;
}

void HostWindows::map(std::uint32_t window) {
    xcb_map_window(connection_, window);
    sync();
}

void HostWindows::unmap(std::uint32_t window) {
    xcb_unmap_window(connection_, window);
    sync();
}

void HostWindows::move(std::uint32_t window, int x, int y) {
    const std::int32_t position[] = {x, y};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    sync();
}

void HostWindows::destroy(std::uint32_t window) {
    xcb_destroy_window(connection_, window);
    // Forgotten here so that the destructor does not destroy the same id a second time.
    std::erase(windows_, window);
    sync();
}

// The pixmap is filled before its id is published on the root: the server handles one connection's
// requests in order, so whoever reads the property finds the colour already drawn. The close-down
// mode set at the end holds for the whole connection, not for the pixmap alone.
void HostWindows::setRootBackground(std::uint32_t rgb) {
    const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen_->root_depth, pixmap, screen_->root,
                      screen_->width_in_pixels, screen_->height_in_pixels);
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, pixmap, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
    xcb_poly_fill_rectangle(connection_, pixmap, gc, 1, &all);
    xcb_free_gc(connection_, gc);
    const char name[] = "_XROOTPMAP_ID";
    // The 0 asks for the atom to be created when nobody has used the name yet; the length leaves
    // out the ending NUL.
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, screen_->root, reply->atom,
                        XCB_ATOM_PIXMAP, 32, 1, &pixmap);
    std::free(reply);
    // The pixmap must outlive this connection, as a wallpaper setter's does.
    xcb_set_close_down_mode(connection_, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    sync();
}

// With no source window and the root as destination, the coordinates are absolute positions on the
// screen.
void HostWindows::warpPointer(int x, int y) {
    xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
}

// Asks for something cheap that has a reply: requests are handled in order, so once the reply is
// here all earlier ones are done. The answer itself is of no interest.
void HostWindows::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

// The watcher and the accept test run under the mutex, so neither may call back into this
// collector: the mutex is not recursive and the thread would block on itself.
void FrameCollector::add(VideoFrame frame) {
    const std::lock_guard lock(mutex_);
    ++count_;
    if (watcher_)
        watcher_(frame);
    // Keeps the first match until the waiter takes it; later matches do not replace it. The copy
    // has to be made before the frame is moved away below.
    if (accept_ && !accepted_.pixels && accept_(frame))
        accepted_ = frame;
    recent_.push_back(std::move(frame));
    // With three kept, the fourth frame pushes out the first, and its hold on the stream's pool
    // goes with it.
    if (recent_.size() > kept)
        recent_.erase(recent_.begin());
    changed_.notify_all();
}

void FrameCollector::ended(std::string reason) {
    const std::lock_guard lock(mutex_);
    // Ends are not cleared, so each later wait returns at once instead of running out its limit.
    ends_.push_back(std::move(reason));
    changed_.notify_all();
}

// Only hands over the test; add() applies it on the delivering thread, so no frame is missed even
// if it leaves recent_ before this thread wakes. There is one slot for the test and one for the
// match, so only one thread may wait here at a time.
VideoFrame FrameCollector::waitForFrame(const std::function<bool(const VideoFrame&)>& accept,
                                        std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    accept_ = accept;
    accepted_ = {};
    changed_.wait_for(lock, limit, [&] { return accepted_.pixels || !ends_.empty(); });
    // Cleared under the mutex, so add() cannot call the test after the caller's variables it
    // refers to are gone.
    accept_ = nullptr;
    VideoFrame found = std::move(accepted_);
    accepted_ = {};
    return found;
}

bool FrameCollector::waitForFrames(int count) {
    std::unique_lock lock(mutex_);
    // Counted from now: with 7 frames so far and a `count` of 2, the target is 9.
    const std::size_t target = count_ + static_cast<std::size_t>(count);
    changed_.wait_for(lock, patience, [&] { return count_ >= target || !ends_.empty(); });
    // The count decides, not the wait's result, because an ended stream also stops the wait.
    // Running out of patience gives false too.
    return count_ >= target;
}

bool FrameCollector::waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !ends_.empty(); });
}

void FrameCollector::watch(std::function<void(const VideoFrame&)> watcher) {
    // add() calls the watcher under this mutex, so once this returns the previous watcher is no
    // longer running and what it referred to may go.
    const std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
}

std::vector<VideoFrame> FrameCollector::recent() const {
    const std::lock_guard lock(mutex_);
    return recent_;
}

std::size_t FrameCollector::count() const {
    const std::lock_guard lock(mutex_);
    return count_;
}

std::vector<std::string> FrameCollector::ends() const {
    const std::lock_guard lock(mutex_);
    return ends_;
}

// The narrowing casts keep the low byte of each shift: 0x112233 gives 0x11, 0x22 and 0x33.
Colour colourOf(std::uint32_t rgb) {
    return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
            static_cast<std::uint8_t>(rgb)};
}

// Expects four bytes a pixel with blue first, hence the reversed indices. Rows are stride bytes
// apart, which may be more than the width needs: with a stride of 256, pixel (3, 2) starts at 2 *
// 256 + 3 * 4 = 524. The caller keeps x and y inside the frame; nothing is checked here.
Colour pixelAt(const VideoFrame& frame, int x, int y) {
    const std::uint8_t* pixel = frame.pixels->plane(0) + y * frame.pixels->stride(0) + x * 4;
    return {pixel[2], pixel[1], pixel[0]};
}

std::string describe(const Colour& colour) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
    return text;
}

} // namespace wexi::testing

namespace {
// A server that dies under a connection makes its next write raise SIGPIPE; the program
// ignores it for the whole process, and so do the tests.
[[maybe_unused]] const bool ignoresBrokenPipes = [] {
    // The write then fails with EPIPE, which WindowHelper::command turns into an exception.
    // Ignored signals stay ignored across exec, so the children started here inherit this.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();
} // namespace
