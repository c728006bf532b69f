/*
 * Checks what X11SourceLister reports about monitors and windows by running it against private X
 * servers whose contents each test controls. A test starts a server, changes it through shell
 * commands or a window helper, then lists and compares ids, frames, layers, owners and order. The
 * same window set is built and checked both with and without a window manager, so one group of
 * expectations covers both cases. The last tests take the server away or restart it under a live
 * lister. Results are looked up by id or name through pointers into the returned vectors, so those
 * vectors must outlive the lookups.
 */
#include "Platform/X11/X11Error.hpp"
#include "Platform/X11/X11SourceLister.hpp"
#include "Support/X11TestSupport.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace wexi {
namespace {

using namespace testing;

// Returns a pointer into the given vector, or null when no entry has the id. Callers keep the
// listing in a named local, because a pointer into a temporary would dangle.
const X11Window* findWindow(const std::vector<X11Window>& windows, std::uint32_t id) {
    const auto it = std::find_if(windows.begin(), windows.end(),
                                 [id](const X11Window& w) { return w.id == id; });
    return it == windows.end() ? nullptr : &*it;
}

// Keeps the listing's order, so an index in the result is a stacking position with 0 at the front.
// The ids are copies, which makes it fine to pass a temporary listing.
std::vector<std::uint32_t> idsOf(const std::vector<X11Window>& windows) {
    std::vector<std::uint32_t> ids;
    for (const X11Window& window : windows)
        ids.push_back(window.id);
    return ids;
}

const X11Display* findDisplay(const std::vector<X11Display>& displays, const std::string& name) {
    const auto it = std::find_if(displays.begin(), displays.end(),
                                 [&](const X11Display& d) { return d.name == name; });
    return it == displays.end() ? nullptr : &*it;
}

TEST(X11SourceLister, MonitorsAreDisplaysAndChangesShowAtTheNextListing) {
    PrivateXServer server(1280, 720);
    X11SourceLister lister(server.display());

    const std::vector<X11Display> before = lister.listDisplays();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].frame, (X11Rect{0, 0, 1280, 720}));
    EXPECT_EQ(before[0].scaleFactor, 1.0);
    EXPECT_NE(before[0].id, 0u);

    // The geometry reads width in pixels/millimetres x height in pixels/millimetres + x + y, so
    // this is the left 640 of the 1280 pixels. "none" attaches no output to the monitor. The
    // differing pixel densities, 4 per millimetre across and 8 down, must still give a scale
    // factor of 1.0.
    ASSERT_EQ(server.run("xrandr --setmonitor wexi-left 640/160x720/90+0+0 none"), 0);
    ASSERT_EQ(server.run("xrandr --setmonitor wexi-right 640/160x720/90+640+0 none"), 0);
    const std::vector<X11Display> split = lister.listDisplays();
    // Both pointers refer into split, which stays alive to the end of the test so that right->id
    // can be compared with the listing made after the deletion.
    const X11Display* left = findDisplay(split, "wexi-left");
    const X11Display* right = findDisplay(split, "wexi-right");
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(left->frame, (X11Rect{0, 0, 640, 720}));
    EXPECT_EQ(right->frame, (X11Rect{640, 0, 640, 720}));
    EXPECT_NE(left->id, right->id);
    EXPECT_EQ(left->scaleFactor, 1.0);

    ASSERT_EQ(server.run("xrandr --delmonitor wexi-left"), 0);
    const std::vector<X11Display> after = lister.listDisplays();
    EXPECT_EQ(findDisplay(after, "wexi-left"), nullptr);
    ASSERT_NE(findDisplay(after, "wexi-right"), nullptr);
    // The same monitor keeps its id from one listing to the next.
    EXPECT_EQ(findDisplay(after, "wexi-right")->id, right->id);
}

TEST(X11SourceLister, ThePrimaryMonitorIsMarked) {
    PrivateXServer server;
    ASSERT_EQ(server.run("xrandr --setmonitor wexi-side 320/80x240/60+320+240 none"), 0);
    X11SourceLister lister(server.display());
    const std::vector<X11Display> displays = lister.listDisplays();
    // The server's own monitor and the added one. The added one has no output, so it does not take
    // the place of the existing monitor.
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(std::count_if(displays.begin(), displays.end(),
                            [](const X11Display& d) { return d.isPrimary; }),
              1);
    EXPECT_FALSE(findDisplay(displays, "wexi-side")->isPrimary);
}

// The window set every listing test starts from, made by another process.
struct HelperWindows {
    std::uint32_t back = 0, front = 0, latin = 0, popUp = 0, hidden = 0, dock = 0, above = 0;
};

// With a window manager, `shown` waits until the manager has shown a window, so that windows
// are stacked in the order they were made.
HelperWindows makeWindows(
    WindowHelper& helper, const std::function<void(std::uint32_t)>& shown = [](std::uint32_t) {}) {
    HelperWindows w;
    w.back = helper.create({20, 20, 200, 150}, 0x336699, "Back \xe2\x98\x83 window");
    shown(w.back);
    w.front = helper.create({60, 60, 200, 150}, 0x993366, "Front", true, false, "FrontApp");
    shown(w.front);
    w.latin = helper.create({300, 40, 100, 100}, 0x999999, "ignored");
    shown(w.latin);
    // Replaces the title "ignored". The bytes c3 a9 are one accented letter in UTF-8, and the
    // listing is expected to give back the same UTF-8 whatever encoding the property holds.
    helper.command("latin1title " + std::to_string(w.latin) + " Caf\xc3\xa9");
    // Created unmapped, then typed, then mapped: a window manager reads the type when the window
    // is mapped, so setting it afterwards could leave the panel treated as an ordinary window.
    w.dock = helper.create({0, 440, 640, 40}, 0x202020, "Panel", false);
    helper.command("type " + std::to_string(w.dock) + " DOCK");
    helper.command("map " + std::to_string(w.dock));
    shown(w.dock);
    w.above = helper.create({400, 200, 100, 100}, 0x454545, "On top", false);
    // Set before mapping for the same reason as the dock type. Once a window is managed, a state
    // change has to be requested from the manager instead of written to the property.
    helper.command("state " + std::to_string(w.above) + " ABOVE");
    helper.command("map " + std::to_string(w.above));
    shown(w.above);
    // The last window to be mapped, so it is expected nearest the front of those compared. It is
    // not passed to shown.
    w.popUp = helper.create({100, 300, 80, 60}, 0x777777, "Menu", true, true);
    w.hidden = helper.create({500, 300, 80, 60}, 0x555555, "Never shown", false);
    return w;
}

void expectListedAsMade(const std::vector<X11Window>& windows, const HelperWindows& w,
                        pid_t helperPid) {
    const X11Window* back = findWindow(windows, w.back);
    const X11Window* front = findWindow(windows, w.front);
    const X11Window* latin = findWindow(windows, w.latin);
    const X11Window* popUp = findWindow(windows, w.popUp);
    const X11Window* dock = findWindow(windows, w.dock);
    const X11Window* above = findWindow(windows, w.above);
    // Stops this function before the checks below dereference a null pointer.
    ASSERT_TRUE(back && front && latin && popUp && dock && above);
    EXPECT_EQ(findWindow(windows, w.hidden), nullptr) << "a window never mapped is not listed";

    EXPECT_EQ(back->title, "Back \xe2\x98\x83 window");
    EXPECT_EQ(latin->title, "Caf\xc3\xa9");
    EXPECT_EQ(back->className, "HelperApp");
    EXPECT_EQ(front->className, "FrontApp");
    // One helper process made all six windows, so they share one owner, and each has been mapped.
    for (const X11Window* window : {back, front, latin, popUp, dock, above}) {
        EXPECT_EQ(window->ownerProcessId, helperPid) << window->title;
        EXPECT_TRUE(window->isOnScreen) << window->title;
    }
    EXPECT_EQ(back->layer, X11WindowLayer::normal);
    EXPECT_EQ(front->layer, X11WindowLayer::normal);
    EXPECT_EQ(popUp->layer, X11WindowLayer::popUp);
    EXPECT_EQ(dock->layer, X11WindowLayer::dock);
    EXPECT_EQ(above->layer, X11WindowLayer::above);

    // Front to back: the later a window was shown the nearer the front it is.
    const std::vector<std::uint32_t> ids = idsOf(windows);
    // Index from the front. An id that is missing yields ids.size(), which ranks it behind every
    // listed window.
    const auto position = [&ids](std::uint32_t id) {
        return std::find(ids.begin(), ids.end(), id) - ids.begin();
    };
    // Only these three are compared. A manager may stack docks and windows kept above by layer, so
    // their place need not follow the order of mapping.
    EXPECT_LT(position(w.popUp), position(w.front));
    EXPECT_LT(position(w.front), position(w.back));
}

TEST(X11SourceLister, WindowsWithoutAWindowManager) {
    PrivateXServer server;
    WindowHelper helper(server.display());
    const HelperWindows made = makeWindows(helper);
    X11SourceLister lister(server.display());

    const std::vector<X11Window> windows = lister.listWindows();
    expectListedAsMade(windows, made, helper.pid());
    // With no manager to move or decorate the window, its frame is exactly the requested
    // rectangle.
    EXPECT_EQ(findWindow(windows, made.back)->frame, (X11Rect{20, 20, 200, 150}));

    // Raising changes the order; the next listing sees it.
    helper.command("raise " + std::to_string(made.back));
    const std::vector<std::uint32_t> ids = idsOf(lister.listWindows());
    EXPECT_LT(std::find(ids.begin(), ids.end(), made.back) - ids.begin(),
              std::find(ids.begin(), ids.end(), made.front) - ids.begin());
}

TEST(X11SourceLister, TheSameWindowsUnderAWindowManager) {
    PrivateXServer server;
    // Started before any window exists, so the manager handles each one from its first mapping.
    server.startWindowManager();
    WindowHelper helper(server.display());
    const HelperWindows made = makeWindows(helper, [&helper](std::uint32_t window) {
        helper.command("viewable " + std::to_string(window));
    });
    X11SourceLister lister(server.display());

    const std::vector<X11Window> windows = lister.listWindows();
    // Windows are looked up by the ids the helper received, so a managed window must be listed
    // under its client id and not under that of the manager's frame.
    expectListedAsMade(windows, made, helper.pid());
    // The manager's own windows (its frames, its check window) are never listed as ordinary
    // application windows; its panel may be listed on a layer of its own.
    for (const X11Window& window : windows) {
        if (window.ownerProcessId != helper.pid()) {
            EXPECT_NE(window.layer, X11WindowLayer::normal) << window.id << " " << window.title;
        }
    }
    // The frame holds the client: at least as large, decorations included.
    const X11Window* back = findWindow(windows, made.back);
    // Only lower bounds are checked, since the size of the decorations and the final position are
    // up to the manager.
    EXPECT_GE(back->frame.width, 200);
    EXPECT_GE(back->frame.height, 150);

    // A minimised window stays listed, off screen.
    ASSERT_EQ(server.run("xdotool windowminimize --sync " + std::to_string(made.front)), 0);
    const std::vector<X11Window> later = lister.listWindows();
    const X11Window* minimised = findWindow(later, made.front);
    ASSERT_NE(minimised, nullptr);
    EXPECT_FALSE(minimised->isOnScreen);
}

TEST(X11SourceLister, XResourceOwnerWinsOverWhatAWindowSaysOfItself) {
    PrivateXServer server;
    WindowHelper helper(server.display());
    const std::uint32_t window = helper.create({10, 10, 50, 50}, 0x112233, "Claims");
    // The window now claims process 4242, while the server knows which client really created it.
    // The listing must report the helper's process.
    helper.command("netpid " + std::to_string(window) + " 4242");
    X11SourceLister lister(server.display());
    const std::vector<X11Window> windows = lister.listWindows();
    const X11Window* listed = findWindow(windows, window);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->ownerProcessId, helper.pid());
}

TEST(X11SourceLister, TheHostsOwnWindowsAreListedWithItsProcess) {
    PrivateXServer server;
    // These windows are made by the test process itself, so the expected owner is getpid(). No
    // title or class is passed, and both must come back as empty strings, not as an error.
    HostWindows host(server.display());
    const std::uint32_t window = host.create({5, 5, 40, 40}, 0xff0000);
    X11SourceLister lister(server.display());
    const std::vector<X11Window> windows = lister.listWindows();
    const X11Window* listed = findWindow(windows, window);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->ownerProcessId, getpid());
    EXPECT_EQ(listed->title, "");
    EXPECT_EQ(listed->className, "");
}

TEST(X11SourceLister, AServerThatIsGoneIsAnErrorAndANewOneIsReachedAgain) {
    // The inner catch checks the kind of error and rethrows, because EXPECT_THROW needs to see the
    // exception leave the block. If nothing is thrown, the outer check fails.
    EXPECT_THROW(
        {
            try {
                X11SourceLister(":4719").listDisplays();
            } catch (const X11Error& error) {
                EXPECT_EQ(error.kind(), X11Error::Kind::connectionFailed);
                throw;
            }
        },
        X11Error);

    auto server = std::make_unique<PrivateXServer>();
    X11SourceLister lister(server->display());
    // A successful call first, so that the kill hits a lister that has already worked with this
    // server.
    ASSERT_EQ(lister.listDisplays().size(), 1u);
    server->kill();
    EXPECT_THROW(lister.listWindows(), X11Error);
}

// The server went away and came back between two calls: the connection kept from the first
// shows it is dead only when used, and no call may fail for that.
TEST(X11SourceLister, AServerRestartedBetweenCallsIsReachedWithinTheNextCall) {
    PrivateXServer server;
    const std::vector<std::function<void(X11SourceLister&)>> calls = {
        [](X11SourceLister& lister) { EXPECT_EQ(lister.listDisplays().size(), 1u); },
        [](X11SourceLister& lister) { EXPECT_NO_THROW(lister.listWindows()); },
    };
    // Runs all four ordered pairs, (0,0), (0,1), (1,0) and (1,1), so each call is tried both as
    // the one before the restart and as the one that meets it.
    for (std::size_t first = 0; first < calls.size(); ++first) {
        for (std::size_t next = 0; next < calls.size(); ++next) {
            SCOPED_TRACE(::testing::Message() << "call " << first << ", then " << next);
            // A fresh lister for each pair, so no connection state carries over from the previous
            // pair's restart. It is given the display name once, so the restarted server must
            // answer under that same name.
            X11SourceLister lister(server.display());
            calls[first](lister);
            server.restart();
            // The first call after the restart has to recover by itself; the repeat checks that
            // the lister is still usable afterwards.
            calls[next](lister);
            calls[next](lister);
        }
    }
}

} // namespace
} // namespace wexi
