#include "Platform/X11/XConnection.hpp"

#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/X11/X11Error.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <X11/Xauth.h>
#include <sys/socket.h>

namespace wexi {

namespace {

using Clock = std::chrono::steady_clock;

// xcb_connect(), safe from any thread. Connecting reads the authority file through libXau, which
// keeps the file's name in a static buffer that its first use allocates (and a longer $HOME
// would reallocate); that first use happens once, alone, before any connect, after which
// connects only write the same name into the same buffer and may run at once. Null only when
// xcb could not allocate; a failed connection comes back with its error state set.
xcb_connection_t* connectToXServer(const std::string& displayName, int* screenNumber) {
    // No lock may be held over the connect: a server that accepts and never answers keeps it
    // blocked for good, and every later connection, to any display, would wait behind it.
    static std::once_flag authorityFileNamed;
    std::call_once(authorityFileNamed, [] { XauFileName(); });
    return xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), screenNumber);
}

// One xcb_connect() on a thread of its own, which its caller waits for no longer than its
// deadline. The connect cannot be cut short: its socket is xcb's alone until it returns. A
// caller that stops waiting leaves the attempt to end by itself, when the server answers or
// drops the connection, and the attempt then closes what it got.
struct ConnectAttempt {
    Mutex mutex;
    ConditionVariable ended;
    bool done WEXI_GUARDED_BY(mutex) = false;
    bool abandoned WEXI_GUARDED_BY(mutex) = false;
    xcb_connection_t* connection WEXI_GUARDED_BY(mutex) = nullptr;
    int screenNumber WEXI_GUARDED_BY(mutex) = 0;
};

// The attempts left blocked, by display. While one to a display is still blocked, a later
// connect to that display waits for it to end, up to its own deadline, before it tries again:
// a server that never answers holds one thread however often it is asked, and other displays
// are reached as usual meanwhile.
class BlockedConnects {
public:
    // Waits until no abandoned attempt to `display` is blocked; false when the deadline came
    // first.
    bool awaitNone(const std::string& display, Clock::time_point deadline) {
        MutexLock lock(mutex_);
        while (blocked_.contains(display))
            if (ended_.waitUntil(lock, deadline) == std::cv_status::timeout)
                return !blocked_.contains(display);
        return true;
    }
    void add(const std::string& display) {
        const MutexLock lock(mutex_);
        ++blocked_[display];
    }
    void remove(const std::string& display) {
        const MutexLock lock(mutex_);
        if (const auto found = blocked_.find(display);
            found != blocked_.end() && --found->second == 0)
            blocked_.erase(found);
        ended_.notifyAll();
    }

private:
    Mutex mutex_;
    ConditionVariable ended_;
    std::unordered_map<std::string, int> blocked_ WEXI_GUARDED_BY(mutex_);
};

// Shared with the attempts' threads, which may outlive every caller and main() itself: a thread
// still blocked on a silent server goes on while the process exits. The record is therefore never
// destroyed; one destroyed with the other statics at exit would be used after it was freed.
BlockedConnects& blockedConnects() {
    static BlockedConnects* const connects = new BlockedConnects;
    return *connects;
}

struct Connected {
    xcb_connection_t* connection = nullptr;
    int screenNumber = 0;
};

// Connects within the deadline; none when the server did not set the connection up in time.
// The connection, when there is one, may carry xcb's error state.
std::optional<Connected> connectBefore(const std::string& displayName, const std::string& display,
                                       Clock::time_point deadline) {
    BlockedConnects& blocked = blockedConnects();
    if (!blocked.awaitNone(display, deadline))
        return std::nullopt;
    const auto attempt = std::make_shared<ConnectAttempt>();
    try {
        std::thread([attempt, &blocked, displayName, display] {
            int screenNumber = 0;
            xcb_connection_t* connection = connectToXServer(displayName, &screenNumber);
            {
                const MutexLock lock(attempt->mutex);
                attempt->done = true;
                if (!attempt->abandoned) {
                    attempt->connection = connection;
                    attempt->screenNumber = screenNumber;
                    attempt->ended.notifyAll();
                    return;
                }
            }
            if (connection != nullptr)
                xcb_disconnect(connection);
            blocked.remove(display);
        }).detach();
    } catch (const std::system_error&) {
        throw X11Error(X11Error::Kind::connectionFailed,
                       "cannot connect to the X display " + display + ": no thread to wait on");
    }
    MutexLock lock(attempt->mutex);
    while (!attempt->done && attempt->ended.waitUntil(lock, deadline) != std::cv_status::timeout) {
    }
    if (attempt->done)
        return Connected{attempt->connection, attempt->screenNumber};
    // Counted before the attempt can see that it was left, so that its end is always counted.
    attempt->abandoned = true;
    blocked.add(display);
    return std::nullopt;
}

std::string describeTime(std::chrono::milliseconds time) {
    if (time.count() % 1000 == 0)
        return std::to_string(time.count() / 1000) + " s";
    return std::to_string(time.count()) + " ms";
}

} // namespace

// Shuts the connection down when a wait on the server outlasts the time limit, which makes the
// waiting xcb call return. A thread of its own, which sleeps while no wait is under way.
class XConnection::AnswerWatch {
public:
    AnswerWatch(int descriptor, std::chrono::milliseconds timeLimit)
        : descriptor_(descriptor), timeLimit_(timeLimit), thread_([this] { run(); }) {}

    ~AnswerWatch() {
        {
            const MutexLock lock(mutex_);
            closing_ = true;
            changed_.notifyAll();
        }
        thread_.join();
    }

    void begin() {
        const MutexLock lock(mutex_);
        deadline_ = Clock::now() + timeLimit_;
        // Only a watch without a wait to time sleeps beyond the new deadline.
        if (idle_)
            changed_.notifyAll();
    }
    void end() {
        const MutexLock lock(mutex_);
        deadline_.reset();
    }
    bool timedOut() const { return timedOut_.load(std::memory_order_acquire); }

private:
    void run() {
        MutexLock lock(mutex_);
        while (!closing_) {
            if (!deadline_) {
                idle_ = true;
                changed_.wait(lock);
                idle_ = false;
                continue;
            }
            if (Clock::now() < *deadline_) {
                // A later wait's deadline is looked at when this one is up.
                changed_.waitUntil(lock, *deadline_);
                continue;
            }
            timedOut_.store(true, std::memory_order_release);
            deadline_.reset();
            ::shutdown(descriptor_, SHUT_RDWR);
        }
    }

    const int descriptor_;
    const std::chrono::milliseconds timeLimit_;
    Mutex mutex_;
    ConditionVariable changed_;
    std::optional<Clock::time_point> deadline_ WEXI_GUARDED_BY(mutex_);
    bool idle_ WEXI_GUARDED_BY(mutex_) = false;
    bool closing_ WEXI_GUARDED_BY(mutex_) = false;
    std::atomic<bool> timedOut_{false};
    std::thread thread_;
};

XConnection::BoundedWait::BoundedWait(AnswerWatch& watch) : watch_(watch) {
    watch_.begin();
}

XConnection::BoundedWait::~BoundedWait() {
    watch_.end();
}

std::string displayNamed(const std::string& displayName) {
    const char* fromEnvironment = displayName.empty() ? std::getenv("DISPLAY") : nullptr;
    return fromEnvironment ? fromEnvironment : displayName;
}

std::unique_ptr<XConnection> XConnection::open(const std::string& displayName,
                                               std::chrono::milliseconds answerTimeLimit) {
    constexpr int attempts = 4;
    const std::string display = displayNamed(displayName);
    const std::string shownName = displayName.empty() ? "$DISPLAY" : displayName;
    const Clock::time_point deadline = Clock::now() + answerTimeLimit;
    for (int attempt = 1;; ++attempt) {
        const std::optional<Connected> connected = connectBefore(displayName, display, deadline);
        if (!connected)
            throw X11Error(X11Error::Kind::timedOut, "the X server of the display " + display +
                                                         " did not answer within " +
                                                         describeTime(answerTimeLimit));
        xcb_connection_t* connection = connected->connection;
        if (connection == nullptr)
            throw X11Error(X11Error::Kind::connectionFailed, "cannot connect to " + shownName);
        const int state = xcb_connection_has_error(connection);
        if (state == 0) {
            xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection));
            for (int i = 0; i < connected->screenNumber && screen.rem > 0; ++i)
                xcb_screen_next(&screen);
            if (screen.rem <= 0) {
                xcb_disconnect(connection);
                throw X11Error(X11Error::Kind::connectionFailed,
                               "the X display " + shownName + " has no such screen");
            }
            try {
                return std::unique_ptr<XConnection>(
                    new XConnection(connection, screen.data, display, answerTimeLimit));
            } catch (const std::system_error&) {
                xcb_disconnect(connection);
                throw X11Error(X11Error::Kind::connectionFailed,
                               "cannot watch the connection to " + shownName);
            }
        }
        xcb_disconnect(connection);
        if (state != XCB_CONN_ERROR || attempt == attempts)
            throw X11Error(X11Error::Kind::connectionFailed,
                           "cannot open the X display " + shownName);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

XConnection::XConnection(xcb_connection_t* connection, const xcb_screen_t* screen,
                         std::string shownName, std::chrono::milliseconds answerTimeLimit)
    : connection_(connection), screen_(screen), shownName_(std::move(shownName)),
      answerTimeLimit_(answerTimeLimit),
      watch_(std::make_unique<AnswerWatch>(xcb_get_file_descriptor(connection), answerTimeLimit)) {}

XConnection::~XConnection() {
    // The watch may touch the socket until it is gone.
    watch_.reset();
    xcb_disconnect(connection_);
}

bool XConnection::timedOut() const {
    return watch_->timedOut();
}

std::string XConnection::brokenReason() const {
    if (timedOut())
        return "the X server of the display " + shownName_ + " did not answer within " +
               describeTime(answerTimeLimit_);
    return "the X server closed the connection";
}

void XConnection::throwIfBroken() const {
    if (isBroken())
        throw X11Error(timedOut() ? X11Error::Kind::timedOut : X11Error::Kind::connectionLost,
                       brokenReason());
}

void XConnection::shutDown() const {
    ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
}

void XConnection::flush() {
    bounded([this] { return xcb_flush(connection_); });
}

xcb_atom_t XConnection::atom(std::string_view name) {
    const std::string key(name);
    if (const auto found = atoms_.find(key); found != atoms_.end())
        return found->second;
    const auto reply = waitForReply(
        *this, xcb_intern_atom_reply,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(key.size()), key.data()));
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    if (reply)
        atoms_.emplace(key, value);
    return value;
}

void XConnection::internAtoms(std::initializer_list<std::string_view> names) {
    std::vector<std::pair<std::string, xcb_intern_atom_cookie_t>> pending;
    for (const std::string_view name : names) {
        std::string key(name);
        if (atoms_.contains(key))
            continue;
        const auto cookie =
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(key.size()), key.data());
        pending.emplace_back(std::move(key), cookie);
    }
    for (auto& [key, cookie] : pending)
        if (const auto reply = waitForReply(*this, xcb_intern_atom_reply, cookie))
            atoms_.emplace(std::move(key), reply->atom);
}

std::string XConnection::atomName(xcb_atom_t atom) {
    const auto reply =
        waitForReply(*this, xcb_get_atom_name_reply, xcb_get_atom_name(connection_, atom));
    if (!reply)
        return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

bool XConnection::hasExtension(xcb_extension_t* extension) {
    // The first ask waits for the server's answer; later ones read what xcb keeps.
    const xcb_query_extension_reply_t* data =
        bounded([&] { return xcb_get_extension_data(connection_, extension); });
    return data != nullptr && data->present != 0;
}

bool XConnection::succeeded(xcb_void_cookie_t cookie) {
    XErrorReply error(bounded([&] { return xcb_request_check(connection_, cookie); }));
    return error == nullptr && !isBroken();
}

} // namespace wexi
