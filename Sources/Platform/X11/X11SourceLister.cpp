/*
 * Builds the display and window lists from live queries to the X server. Both public listings pass
 * a lambda to onLiveConnection(), which runs it on the connection kept between calls and may
 * repeat it on a new one. The window listing works in two rounds: it reads the tree and the
 * managed clients to choose what to list, then asks for the details of the chosen windows in
 * batches whose results share one index. A connection found broken after a round of queries ends
 * the call with an error, so no partial list is returned.
 */
#include "Platform/X11/X11SourceLister.hpp"

#include "Platform/X11/X11Error.hpp"
#include "Platform/X11/XConnection.hpp"
#include "Platform/X11/XDisplayList.hpp"
#include "Platform/X11/XWindowInspector.hpp"

#include <algorithm>
#include <unordered_map>

namespace wexi {

class X11SourceLister::Connection {
public:
    explicit Connection(const std::string& displayName)
        : connection(XConnection::open(displayName)), inspector(*connection) {}

    // Declared before the inspector, which is built on it: members are constructed in this order
    // and destroyed in reverse, so the inspector never outlives its connection.
    std::unique_ptr<XConnection> connection;
    XWindowInspector inspector;
};

X11SourceLister::X11SourceLister(std::string displayName) : displayName_(std::move(displayName)) {}

X11SourceLister::~X11SourceLister() = default;

// The returned reference holds until connection_ is next reset, so callers fetch it anew for each
// attempt.
X11SourceLister::Connection& X11SourceLister::connection() {
    if (connection_ && connection_->connection->isBroken())
        connection_.reset();
    if (!connection_)
        connection_ = std::make_unique<Connection>(displayName_);
    return *connection_;
}

template <class Listing>
auto X11SourceLister::onLiveConnection(Listing list) {
    // A connection kept from an earlier call shows that its server went away (an X server that
    // restarted) only once it is used; that says nothing about the server there now, so the
    // listing is asked once more on a new connection.
    const bool kept = connection_ && !connection_->connection->isBroken();
    try {
        return list(connection());
    } catch (const X11Error& error) {
        // A loss on a connection opened within this call is a failure of the present server, and a
        // timeout would probably just repeat; both go to the caller.
        if (!kept || error.kind() != X11Error::Kind::connectionLost)
            throw;
    }
    // The second run stands outside the try block, so its error reaches the caller and a listing
    // runs at most twice.
    connection_.reset();
    return list(connection());
}

std::vector<X11Display> X11SourceLister::listDisplays() {
    return onLiveConnection([](Connection& connection) {
        XConnection& x = *connection.connection;
        std::vector<X11Display> displays = listXDisplays(x);
        x.throwIfBroken();
        return displays;
    });
}

std::vector<X11Window> X11SourceLister::listWindows() {
    return onLiveConnection([](Connection& connection) { return listWindows(connection); });
}

std::vector<X11Window> X11SourceLister::listWindows(Connection& connection) {
    XConnection& x = *connection.connection;
    XWindowInspector& inspector = connection.inspector;

    const std::vector<XTopLevel> topLevels = inspector.topLevels();
    const std::optional<std::unordered_set<xcb_window_t>> managed = inspector.managedClients();
    x.throwIfBroken();

    // Which clients each top-level holds: a manager's frame holds the client it manages.
    std::unordered_map<xcb_window_t, std::vector<xcb_window_t>> clientsByTopLevel;
    // An absent set means that no window manager runs; an empty one means that a manager runs but
    // has no clients. The two cases choose different windows below.
    if (managed) {
        const std::vector<xcb_window_t> clients(managed->begin(), managed->end());
        const std::vector<xcb_window_t> ancestors = inspector.topLevelAncestors(clients);
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (ancestors[i] != XCB_WINDOW_NONE)
                clientsByTopLevel[ancestors[i]].push_back(clients[i]);
        // The clients come from an unordered set. Sorting by id keeps the order of several clients
        // in one frame the same from call to call.
        for (auto& [topLevel, held] : clientsByTopLevel)
            std::sort(held.begin(), held.end());
    }

    // Points into topLevels, which must stay unchanged while these entries are in use.
    struct Listed {
        xcb_window_t client;
        const XTopLevel* topLevel;
    };
    std::vector<Listed> listed;
    // The server's stacking order runs from bottom to top, so walking it backwards puts the
    // front-most window first.
    for (auto it = topLevels.rbegin(); it != topLevels.rend(); ++it) {
        if (it->isInputOnly)
            continue;
        // Map state is not checked here, so a minimised client whose frame is unmapped stays in
        // the list.
        if (const auto held = clientsByTopLevel.find(it->window); held != clientsByTopLevel.end()) {
            for (const xcb_window_t client : held->second)
                listed.push_back({client, &*it});
        } else if (it->isMapped && (it->isOverrideRedirect || !managed)) {
            // Without a manager every mapped child of the root is an application's window; with
            // one, the unmanaged ones that are not override-redirect are the manager's own.
            listed.push_back({it->window, &*it});
        }
    }

    std::vector<xcb_window_t> clients;
    for (const Listed& entry : listed)
        clients.push_back(entry.client);
    const std::vector<std::int32_t> owners = inspector.ownerProcessIds(clients);
    const std::vector<std::string> titles = inspector.titles(clients);
    const std::vector<std::string> classNames = inspector.classNames(clients);
    const std::vector<XWindowHints> hints = inspector.hints(clients);
    const std::vector<bool> viewable = inspector.viewable(clients);
    x.throwIfBroken();

    std::vector<X11Window> windows;
    windows.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        X11Window window;
        window.id = listed[i].client;
        window.ownerProcessId = owners[i];
        window.title = titles[i];
        window.className = classNames[i];
        window.frame = listed[i].topLevel->frame;
        // Viewable alone is not enough: a manager may mark a window hidden while it is still
        // mapped.
        window.isOnScreen = viewable[i] && !hints[i].isHidden;
        window.layer =
            listed[i].topLevel->isOverrideRedirect ? X11WindowLayer::popUp : hints[i].layer;
        windows.push_back(std::move(window));
    }
    return windows;
}

} // namespace wexi
