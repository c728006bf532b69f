/*
 * Runs X11ScreenStream against X servers started for these tests and judges it by the pixels,
 * stamps and end reports it hands out. A test paints windows of known colours at known places,
 * starts a stream through RunningStream, and waits until a frame in the collector meets a
 * condition, since frames and ends arrive from outside the test's own flow. Windows made through
 * WindowHelper stand for another application, while those of HostWindows belong to this process
 * and can be left out by its process id. The expected colours follow from the window rectangles,
 * so a rectangle and the points sampled in it must be changed together.
 */
#include "Platform/Base/MonotonicClock.hpp"
#include "Platform/X11/X11Error.hpp"
#include "Platform/X11/X11ScreenStream.hpp"
#include "Platform/X11/X11SourceLister.hpp"
#include "Support/X11TestSupport.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace wexi {
namespace {

using namespace testing;

// Written as 0xRRGGBB and far apart, so that an exact comparison cannot take one for another. The
// helper's fill command takes its colour as text: the "10b040" in the tests below is this green
// and has to follow it.
constexpr std::uint32_t red = 0xd01010, blue = 0x1030c0, green = 0x10b040, yellow = 0xe0d020;

// Looks the id up afresh on a running server, so a monitor has to be set up with xrandr before it
// is asked for. An unknown name throws and ends the test there, rather than passing on an id that
// belongs to no display.
std::uint32_t displayNamed(const std::string& display, const std::string& name = "screen") {
    for (const X11Display& d : X11SourceLister(display).listDisplays())
        if (d.name == name)
            return d.id;
    throw std::runtime_error("no display " + name);
}

// Turns the reason into text so that the collected ends can be compared as a list of strings: one
// comparison then checks the reason and that there was exactly one end. The switch has no default,
// which lets a compiler warn about an enumerator without a case.
std::string reasonText(X11StreamEndReason reason) {
    switch (reason) {
    case X11StreamEndReason::displayRemoved:
        return "displayRemoved";
    case X11StreamEndReason::regionOutsideDisplay:
        return "regionOutsideDisplay";
    case X11StreamEndReason::serverGone:
        return "serverGone";
    case X11StreamEndReason::failed:
        return "failed";
    }
    return "?";
}

// A running stream whose frames and end land in a collector.
struct RunningStream {
    // The stream runs from construction on, and an X11Error from start() leaves through this
    // constructor. Both callbacks hold `this`, so the object must stay where it was built; that is
    // why other structs keep it behind a unique_ptr.
    RunningStream(X11ScreenStreamConfiguration configuration) : stream(std::move(configuration)) {
        stream.start([this](VideoFrame frame) { collector.add(std::move(frame)); },
                     [this](const X11StreamEnd& end) { collector.ended(reasonText(end.reason)); });
    }
    // Declared before the stream, so it is built first and destroyed last: the callbacks write to
    // it for as long as the stream exists.
    FrameCollector collector;
    X11ScreenStream stream;
};

// Sets only the server and the display, leaving rectangle, output size, cursor and exclusion at
// their defaults for a test to change one by one. The server must be up already, because the id is
// looked up here.
X11ScreenStreamConfiguration wholeDisplay(const std::string& display) {
    X11ScreenStreamConfiguration configuration;
    configuration.displayName = display;
    configuration.displayId = displayNamed(display);
    return configuration;
}

// Takes x and y in pixels of the frame, not of the screen; for a rectangle or a scaled stream the
// caller converts first. The match is exact, so points in scaled frames are chosen away from the
// edges where two colours could mix.
bool shows(const VideoFrame& frame, int x, int y, std::uint32_t rgb) {
    return pixelAt(frame, x, y) == colourOf(rgb);
}

// Any pixel of the colour in the rectangle, on a grid fine enough for the windows of these tests.
bool showsAnywhere(const VideoFrame& frame, const X11Rect& area, std::uint32_t rgb) {
    // A step of 4 finds any solid patch at least 4 pixels wide and high, and reads 160 by 120
    // points of a 640x480 frame instead of 307,200. The right and bottom edges are exclusive, so
    // an area equal to the frame never reads outside it.
    for (int y = area.y; y < area.bottom(); y += 4)
        for (int x = area.x; x < area.right(); x += 4)
            if (shows(frame, x, y, rgb))
                return true;
    return false;
}

// The stamps are checked against two readings of the same clock, one taken before the stream
// exists and one after the fifth frame has arrived, so each stamp must fall between them.
TEST(X11ScreenStream, FramesShowTheDisplayStampedWithTheMonotonicClock) {
    PrivateXServer server;
    WindowHelper helper(server.display());
    const std::uint32_t window = helper.create({100, 100, 100, 100}, red, "Red");
    const std::uint64_t before = monotonicNowNanoseconds();
    RunningStream running(wholeDisplay(server.display()));
    EXPECT_EQ(running.stream.outputSize(), (X11Size{640, 480}));

    // Keeping the five frames holds on to their pixels, which makes the comparisons of pixel
    // pointers below meaningful: a buffer still held cannot be freed and its address used again.
    std::vector<VideoFrame> frames;
    for (int i = 0; i < 5; ++i) {
        frames.push_back(running.collector.waitForFrame([](const VideoFrame&) { return true; }));
        ASSERT_TRUE(frames.back().pixels);
    }
    const std::uint64_t after = monotonicNowNanoseconds();
    // Starts at zero so that the first frame need only have a positive stamp; from then on each
    // must be strictly later than the one before, and two equal stamps fail.
    std::int64_t previous = 0;
    for (const VideoFrame& frame : frames) {
        ASSERT_EQ(frame.pixels->width(), 640);
        ASSERT_EQ(frame.pixels->height(), 480);
        EXPECT_EQ(frame.presentationTime.timescale, MediaTime::nanosecondScale);
        EXPECT_GT(frame.presentationTime.value, previous);
        EXPECT_GE(frame.presentationTime.value, static_cast<std::int64_t>(before));
        EXPECT_LE(frame.presentationTime.value, static_cast<std::int64_t>(after));
        previous = frame.presentationTime.value;
        EXPECT_TRUE(shows(frame, 150, 150, red)) << describe(pixelAt(frame, 150, 150));
        // The red window covers 100 to 199 both ways, so this point lies on the bare root, which
        // is black.
        EXPECT_TRUE(shows(frame, 10, 10, 0x000000));
    }
    // Nothing changed on screen: the pixels of the last read go out again, unread.
    EXPECT_EQ(frames[frames.size() - 1].pixels, frames[frames.size() - 2].pixels);

    helper.command("fill " + std::to_string(window) + " " + "10b040");
    const VideoFrame repainted = running.collector.waitForFrame(
        [](const VideoFrame& f) { return shows(f, 150, 150, green); });
    ASSERT_TRUE(repainted.pixels);
    // The repaint has to arrive in another buffer. Had it been drawn into the shared one, the
    // frames already handed out would have changed under their holder.
    EXPECT_NE(repainted.pixels, frames.back().pixels);
}

TEST(X11ScreenStream, ARectangleOfADisplayAsItIsAndScaled) {
    PrivateXServer server;
    // Defines a monitor of 320x480 pixels whose left edge is at x = 320 of the screen; the numbers
    // after the slashes are millimetres. With an origin other than zero, mixing up display and
    // screen coordinates shows in the pixels.
    ASSERT_EQ(server.run("xrandr --setmonitor wexi-right 320/80x480/120+320+0 none"), 0);
    WindowHelper helper(server.display());
    // The two windows touch: red covers columns 340 to 389 of the screen and blue 390 to 439, both
    // in rows 30 to 89.
    helper.create({340, 30, 50, 60}, red, "Red");
    helper.create({390, 30, 50, 60}, blue, "Blue");

    // Unaligned rows (100 pixels): frames are copied from the grab.
    X11ScreenStreamConfiguration configuration;
    configuration.displayName = server.display();
    configuration.displayId = displayNamed(server.display(), "wexi-right");
    // Counted from the display's corner, so it begins at (340, 30) on the screen. In the frame red
    // fills columns 0 to 49 and blue 50 to 99, down to row 59, with bare root in rows 60 to 79.
    configuration.sourceRect = X11Rect{20, 30, 100, 80};
    {
        RunningStream running(configuration);
        const VideoFrame frame =
            running.collector.waitForFrame([](const VideoFrame&) { return true; });
        ASSERT_TRUE(frame.pixels);
        ASSERT_EQ(frame.pixels->width(), 100);
        ASSERT_EQ(frame.pixels->height(), 80);
        // At four bytes a pixel a row takes 400 bytes, which 64 does not divide, so the stride has
        // to be padded, to 448 at the least.
        EXPECT_EQ(frame.pixels->stride(0) % 64, 0);
        EXPECT_TRUE(shows(frame, 10, 10, red));
        EXPECT_TRUE(shows(frame, 60, 50, blue));
        // The last pixel of the blue window, at (439, 89) on the screen; an offset of one pixel
        // right or down would miss it.
        EXPECT_TRUE(shows(frame, 99, 59, blue));
        EXPECT_TRUE(shows(frame, 99, 79, 0x000000));
    }
    // Exactly half in both directions, so a frame point (x, y) stands for (2x, 2y) of the
    // rectangle: (30, 25) samples (60, 50), which is blue, and (40, 37) samples (80, 74), below
    // both windows. The points keep clear of the seams at column 25 and row 30.
    configuration.outputSize = X11Size{50, 40};
    {
        RunningStream running(configuration);
        EXPECT_EQ(running.stream.outputSize(), (X11Size{50, 40}));
        const VideoFrame frame =
            running.collector.waitForFrame([](const VideoFrame&) { return true; });
        ASSERT_TRUE(frame.pixels);
        ASSERT_EQ(frame.pixels->width(), 50);
        ASSERT_EQ(frame.pixels->height(), 40);
        EXPECT_TRUE(shows(frame, 5, 5, red)) << describe(pixelAt(frame, 5, 5));
        EXPECT_TRUE(shows(frame, 30, 25, blue)) << describe(pixelAt(frame, 30, 25));
        EXPECT_TRUE(shows(frame, 40, 37, 0x000000)) << describe(pixelAt(frame, 40, 37));
    }
}

// Places one host window over another application's window, one over the bare root and one that is
// excepted, because what has to appear in the frame differs for the three: the blue beneath, the
// black root, and the window's own green.
TEST(X11ScreenStream, TheHostsWindowsAreLeftOutExceptTheExceptedOnes) {
    PrivateXServer server;
    WindowHelper helper(server.display());
    helper.create({50, 50, 300, 200}, blue, "Beneath");
    HostWindows host(server.display());
    host.create({100, 100, 100, 100}, red); // over the helper's window
    const std::uint32_t overRoot = host.create({400, 300, 100, 100}, red); // over the bare root
    const std::uint32_t overlay = host.create({500, 50, 60, 60}, green);

    X11ScreenStreamConfiguration configuration = wholeDisplay(server.display());
    // The process id names whose windows are left out, and the list holds the window ids that stay
    // in nevertheless.
    configuration.exclusion = {getpid(), {overlay}};
    RunningStream running(configuration);
    const VideoFrame frame = running.collector.waitForFrame([](const VideoFrame&) { return true; });
    ASSERT_TRUE(frame.pixels);
    EXPECT_TRUE(shows(frame, 150, 150, blue)) << describe(pixelAt(frame, 150, 150));
    EXPECT_TRUE(shows(frame, 450, 350, 0x000000)) << describe(pixelAt(frame, 450, 350));
    EXPECT_TRUE(shows(frame, 530, 80, green)) << "an excepted window stays in";
    // The points above look at the middle of the windows; this searches the whole frame, so a
    // leftover strip at an edge is caught too.
    EXPECT_FALSE(showsAnywhere(frame, {0, 0, 640, 480}, red));

    // With a background pixmap published, it shows where nothing else lies beneath.
    host.setRootBackground(yellow);
    // Waits for a frame that meets the condition instead of judging the next one, since frames
    // from before the pixmap was published may still come. The yellow appears only in the place of
    // the left-out window; at (10, 10) the real screen is still black.
    const VideoFrame withBackground = running.collector.waitForFrame(
        [](const VideoFrame& f) { return shows(f, 450, 350, yellow); });
    ASSERT_TRUE(withBackground.pixels);
    EXPECT_TRUE(shows(withBackground, 150, 150, blue));
    EXPECT_TRUE(shows(withBackground, 10, 10, 0x000000)) << "the screen itself is as it was";
    host.destroy(overRoot);
}

// Another application's blue window over the whole display, streamed with this process's windows
// left out; counts the frames in which the red of a host window shows.
struct StreamOverBlue {
    // Blue covers the full 640x480, so whatever a left-out window hides is blue, and a red pixel
    // anywhere in a frame means that a host window came through.
    StreamOverBlue() {
        helper.create({0, 0, 640, 480}, blue, "Beneath");
        X11ScreenStreamConfiguration configuration = wholeDisplay(server.display());
        configuration.exclusion = {getpid(), {}};
        running = std::make_unique<RunningStream>(configuration);
    }
    // Looks at frames as they arrive rather than at those a test happens to wait for, so one bad
    // frame between two waits is counted as well.
    void countFramesWithRed() {
        running->collector.watch([this](const VideoFrame& frame) {
            if (showsAnywhere(frame, {0, 0, 640, 480}, red))
                ++framesWithRed;
        });
    }
    // Removes the watcher. It has to go before a test lets a host window show on purpose, or those
    // frames would be counted too.
    void stopCounting() { running->collector.watch(nullptr); }

    // The order of the members matters: the helper connects to the server and so comes after it,
    // and the stream is declared last, so it is destroyed first, while the counter its watcher
    // writes to still exists.
    PrivateXServer server;
    WindowHelper helper{server.display()};
    std::atomic<int> framesWithRed = 0;
    std::unique_ptr<RunningStream> running;
};

TEST(X11ScreenStream, AHostWindowShownOrMovedDuringTheStreamIsLeftOutOfEveryFrame) {
    StreamOverBlue scene;
    RunningStream& running = *scene.running;
    HostWindows host(scene.server.display());
    // Created without being shown, so the stream starts with no host window on screen and has to
    // notice this one by itself.
    const std::uint32_t window = host.create({100, 100, 120, 120}, red, false);
    ASSERT_TRUE(running.collector.waitForFrames(2));
    scene.countFramesWithRed();
    // Shows, moves, hides and shows the window in one burst before waiting for a frame, so that
    // grabs can fall between the steps. The places run from (20, 300) to (380, 75), which keeps
    // the 120-pixel square on the screen throughout.
    for (int round = 0; round < 10; ++round) {
        host.map(window);
        host.move(window, 20 + 40 * round, 300 - 25 * round);
        host.unmap(window);
        host.map(window);
        ASSERT_TRUE(running.collector.waitForFrames(1));
    }
    // The resting place covers (450, 350), the point where the exclusion is switched afterwards.
    // Waiting for three more frames lets the count take in the window at rest as well.
    host.move(window, 400, 300);
    ASSERT_TRUE(running.collector.waitForFrames(3));
    scene.stopCounting();
    EXPECT_EQ(scene.framesWithRed, 0);

    // Swapped live: excepted from now on, the window shows.
    running.stream.updateExclusion({getpid(), {window}});

    EXPECT_TRUE(
        running.collector.waitForFrame([](const VideoFrame& f) { return shows(f, 450, 350, red); })
            .pixels);
    // And back.
    running.stream.updateExclusion({getpid(), {}});
    EXPECT_TRUE(
        running.collector.waitForFrame([](const VideoFrame& f) { return shows(f, 450, 350, blue); })
            .pixels);
}

// The server answers a grab in the same read as the events that other clients caused just after
// it; a window that never rests makes such events come with nearly every grab.
TEST(X11ScreenStream, AHostWindowThatNeverRestsIsLeftOutOfEveryFrame) {
    StreamOverBlue scene;
    ASSERT_TRUE(scene.running->collector.waitForFrames(2));
    scene.countFramesWithRed();
    std::atomic<bool> done = false;
    // The thread makes its own HostWindows, so the window is created, moved and destroyed on this
    // thread alone, and is gone by the time join() returns.
    std::thread restless([&scene, &done] {
        HostWindows host(scene.server.display());
        const std::uint32_t window = host.create({0, 0, 120, 120}, red, false);
        for (int step = 0; !done; ++step) {
            host.map(window);
            // The remainders keep x below 520 and y below 360, so the 120-pixel window stays
            // within 640x480. Step 15, for example, gives 555 % 520 = 35 and 345 % 360 = 345.
            host.move(window, step * 37 % 520, step * 23 % 360);
            host.unmap(window);
        }
    });
    // Kept in a variable and asserted only after the join: a failing ASSERT returns from the test
    // at once, and destroying a thread that is still joinable ends the whole process.
    const bool delivered = scene.running->collector.waitForFrames(60);
    done = true;
    restless.join();
    scene.stopCounting();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(scene.framesWithRed, 0);
}

TEST(X11ScreenStream, UnderAWindowManagerTheHostsWindowIsLeftOutWithItsFrame) {
    PrivateXServer server;
    server.startWindowManager();
    WindowHelper helper(server.display());
    helper.create({0, 0, 640, 400}, blue, "Beneath", true, true); // not managed: stays put
    HostWindows host(server.display());
    // The last argument leaves this window to the manager, which may place it elsewhere and put
    // decorations around it. The rectangle given here therefore cannot be used for sampling; the
    // frame is asked for below.
    const std::uint32_t window = host.create({200, 150, 160, 120}, red, true, false);
    X11SourceLister lister(server.display());
    X11Rect frame;
    // The manager acts in its own time, so the list is polled, up to 2000 times with 5 ms between,
    // which is at least ten seconds before giving up. The loop stops as soon as the window is
    // listed on screen with a frame that is not empty.
    for (int i = 0; i < 2000 && frame.isEmpty(); ++i) {
        for (const X11Window& listed : lister.listWindows())
            if (listed.id == window && listed.isOnScreen)
                frame = listed.frame;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(frame.isEmpty()) << "the manager never showed the host's window";
    // The blue window ends at row 400. A frame reaching further down would have bare root beneath
    // its lower edge, and the blue expected there would be the wrong colour.
    ASSERT_LT(frame.bottom(), 400);

    X11ScreenStreamConfiguration configuration = wholeDisplay(server.display());
    configuration.exclusion = {getpid(), {}};
    RunningStream running(configuration);
    const VideoFrame picture =
        running.collector.waitForFrame([](const VideoFrame&) { return true; });
    ASSERT_TRUE(picture.pixels);
    EXPECT_FALSE(showsAnywhere(picture, {0, 0, 640, 400}, red));
    // The manager's decorations around the window go with it.
    EXPECT_TRUE(shows(picture, frame.x + frame.width / 2, frame.y + 2, blue))
        << describe(pixelAt(picture, frame.x + frame.width / 2, frame.y + 2));
    // Just inside the lower left corner, where a border would show, as the point near the top
    // would show a title bar.
    EXPECT_TRUE(shows(picture, frame.x + 1, frame.bottom() - 2, blue));
}

// Another application's window beneath a host window, streamed with the host's windows left
// out.
struct WindowBeneathHost {
    // The host's window is created second because a new X window goes on top of its siblings. The
    // stream starts once both are in place.
    WindowBeneathHost(const X11Rect& beneathFrame, const X11Rect& hostFrame) {
        beneath = helper.create(beneathFrame, blue, "Beneath");
        host.create(hostFrame, red);
        X11ScreenStreamConfiguration configuration = wholeDisplay(server.display());
        configuration.exclusion = {getpid(), {}};
        running = std::make_unique<RunningStream>(configuration);
    }
    // A wait that runs out gives a frame without pixels, which is what the callers test for.
    VideoFrame waitUntilShown(int x, int y, std::uint32_t rgb) {
        return running->collector.waitForFrame(
            [=](const VideoFrame& f) { return shows(f, x, y, rgb); });
    }

    PrivateXServer server;
    WindowHelper helper{server.display()};
    HostWindows host{server.display()};
    std::uint32_t beneath = 0;
    std::unique_ptr<RunningStream> running;
};

TEST(X11ScreenStream, AWindowThatChangesBeneathALeftOutWindowIsSeen) {
    WindowBeneathHost scene({100, 100, 100, 100}, {50, 50, 300, 300});
    // Blue has to be seen once before the repaint, so that the green that follows can only come
    // from a change noticed while streaming.
    ASSERT_TRUE(scene.waitUntilShown(150, 150, blue).pixels);
    // Its drawing never reaches the screen, which the host's window covers.
    scene.helper.command("fill " + std::to_string(scene.beneath) + " 10b040");
    EXPECT_TRUE(scene.waitUntilShown(150, 150, green).pixels);
}

TEST(X11ScreenStream, AWindowThatMovesBeneathALeftOutWindowIsSeenWhereItWent) {
    // The lower window covers 120 to 179 both ways and the host's 100 to 299, so it starts out
    // completely hidden.
    WindowBeneathHost scene({120, 120, 60, 60}, {100, 100, 200, 200});
    ASSERT_TRUE(scene.waitUntilShown(150, 150, blue).pixels);
    // Still beneath, and then half out from under the host's window.
    for (const auto& [x, y] : {std::pair{220, 220}, std::pair{270, 150}}) {
        scene.helper.command("move " + std::to_string(scene.beneath) + " " + std::to_string(x) +
                             " " + std::to_string(y));
        // At (220, 220) the window ends at 279 and is still hidden. At (270, 150) it spans columns
        // 270 to 329: the point at x + 5 = 275 is under the host's window, and x + 55 = 325 is out
        // in the open, so the filled part and the plain grab must agree on where it went.
        const VideoFrame moved = scene.waitUntilShown(x + 5, y + 5, blue);
        ASSERT_TRUE(moved.pixels) << "at " << x << "," << y;
        EXPECT_TRUE(shows(moved, x + 55, y + 55, blue));
        // The place the window left, in both rounds: it must turn back to bare root and keep no
        // trace of the old picture.
        EXPECT_TRUE(shows(moved, 150, 150, 0x000000)) << describe(pixelAt(moved, 150, 150));
        EXPECT_FALSE(showsAnywhere(moved, {0, 0, 640, 480}, red));
    }
}

// Left-out windows over another application's window and over the bare root, captured as a
// rectangle of the display whose frames are the grab itself, a copy of it, or scaled.
TEST(X11ScreenStream, LeftOutWindowsAreFilledInEveryKindOfFrame) {
    PrivateXServer server;
    WindowHelper helper(server.display());
    helper.create({100, 100, 300, 200}, blue, "Beneath");
    helper.create({420, 50, 100, 100}, green, "Beside");
    HostWindows host(server.display());
    host.create({150, 150, 100, 100}, red);
    host.create({450, 300, 100, 100}, red);

    struct Case {
        const char* name;
        std::optional<X11Rect> sourceRect;
        std::optional<X11Size> outputSize;
    };
    // At four bytes a pixel, rows of 640 and 480 pixels take 2560 and 1920 bytes, both multiples
    // of 64, while 470 pixels take 1880, which is not.
    const Case cases[] = {
        {"the whole display", std::nullopt, std::nullopt},
        {"aligned rows", X11Rect{80, 80, 480, 320}, std::nullopt},
        {"unaligned rows", X11Rect{80, 80, 470, 320}, std::nullopt},
        {"scaled", X11Rect{80, 80, 480, 320}, X11Size{240, 160}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X11ScreenStreamConfiguration configuration = wholeDisplay(server.display());
        configuration.sourceRect = c.sourceRect;
        configuration.outputSize = c.outputSize;
        configuration.exclusion = {getpid(), {}};
        const X11Rect source = c.sourceRect.value_or(X11Rect{0, 0, 640, 480});
        // One factor serves both directions because the scaled case keeps the shape: 240 / 480 and
        // 160 / 320 are both 0.5.
        const double scale =
            c.outputSize ? static_cast<double>(c.outputSize->width) / source.width : 1.0;
        // A point of the screen, in the frame.
        const auto at = [&](int x, int y) {
            // Subtracts the rectangle's corner before scaling. In the scaled case the screen point
            // (200, 200) becomes (120, 120) and then (60, 60).
            return std::pair{static_cast<int>((x - source.x) * scale),
                             static_cast<int>((y - source.y) * scale)};
        };
        RunningStream running(configuration);
        const VideoFrame frame =
            running.collector.waitForFrame([](const VideoFrame&) { return true; });
        ASSERT_TRUE(frame.pixels);
        const auto expect = [&](int x, int y, std::uint32_t rgb) {
            const auto [fx, fy] = at(x, y);
            EXPECT_TRUE(shows(frame, fx, fy, rgb))
                << "at " << x << "," << y << ": " << describe(pixelAt(frame, fx, fy));
        };
        expect(200, 200, blue);     // beneath the first host window
        // Ten pixels in from the host window's corner, still five after halving, so a fill that is
        // misplaced shows here while scaling at the edge does not disturb it.
        expect(160, 160, blue);     // near its corner
        expect(500, 350, 0x000000); // beneath the second, the bare root
        expect(470, 100, green);    // beside them, as the screen shows it
        expect(120, 120, blue);
        EXPECT_FALSE(
            showsAnywhere(frame, {0, 0, frame.pixels->width(), frame.pixels->height()}, red));
    }
}

TEST(X11ScreenStream, TheCursorIsDrawnOnlyWhenAsked) {
    PrivateXServer server;
    HostWindows host(server.display());
    // No window is created in this test, so the screen is black and a lit pixel near the pointer
    // can only be the cursor.
    host.warpPointer(200, 200);
    const X11Rect aroundPointer{180, 180, 40, 40};
    // Reads every pixel of the square instead of the grid used elsewhere, since a cursor has lines
    // thinner than four pixels.
    const auto anyLit = [&aroundPointer](const VideoFrame& frame) {
        for (int y = aroundPointer.y; y < aroundPointer.bottom(); ++y)
            for (int x = aroundPointer.x; x < aroundPointer.right(); ++x)
                if (!(pixelAt(frame, x, y) == Colour{}))
                    return true;
        return false;
    };

    X11ScreenStreamConfiguration configuration = wholeDisplay(server.display());
    {
        RunningStream running(configuration);
        const VideoFrame frame =
            running.collector.waitForFrame([](const VideoFrame&) { return true; });
        ASSERT_TRUE(frame.pixels);
        EXPECT_FALSE(anyLit(frame));
    }
    configuration.showsCursor = true;
    RunningStream running(configuration);
    const VideoFrame frame = running.collector.waitForFrame([](const VideoFrame&) { return true; });
    ASSERT_TRUE(frame.pixels);
    EXPECT_TRUE(anyLit(frame));
    // It follows the pointer.
    host.warpPointer(500, 400);
    // The new place is well outside the square around (200, 200), so the square must go dark
    // again; a cursor drawn where it first was would keep it lit until the wait runs out.
    const VideoFrame moved =
        running.collector.waitForFrame([&anyLit](const VideoFrame& f) { return !anyLit(f); });
    ASSERT_TRUE(moved.pixels);
}

TEST(X11ScreenStream, EndsOnceWhenItsDisplayIsRemoved) {
    PrivateXServer server;
    ASSERT_EQ(server.run("xrandr --setmonitor wexi-extra 320/80x240/60+0+0 none"), 0);
    X11ScreenStreamConfiguration configuration;
    configuration.displayName = server.display();
    configuration.displayId = displayNamed(server.display(), "wexi-extra");
    RunningStream running(configuration);
    ASSERT_TRUE(running.collector.waitForFrames(2));

    ASSERT_EQ(server.run("xrandr --delmonitor wexi-extra"), 0);
    ASSERT_TRUE(running.collector.waitForEnd());
    // Taken once the end has been reported: from here on neither a frame nor a second end may
    // come, not even from stop().
    const std::size_t framesAtEnd = running.collector.count();
    // Another display change must not wake an ended stream.
    ASSERT_EQ(server.run("xrandr --setmonitor wexi-extra 320/80x240/60+0+0 none"), 0);
    running.stream.stop();
    EXPECT_EQ(running.collector.ends(), std::vector<std::string>{"displayRemoved"});
    EXPECT_EQ(running.collector.count(), framesAtEnd);
}

// The modes a desktop's monitor offers; `xrandr --mode` switches between them as a user does
// (it switches the monitor off while it shrinks the screen).
class DisplayModes {
public:
    // The helper's reply is the name of the output, which xrandr needs for each later switch. The
    // server is held by reference and has to outlive this object.
    DisplayModes(const PrivateXServer& server, WindowHelper& helper)
        : server_(server), output_(helper.command("modes 480x480 640x360 320x240 640x400")) {}

    // ASSERT_EQ works only in a function returning void, and a failure leaves just this function;
    // the caller carries on.
    void set(X11Size size) const {
        ASSERT_EQ(server_.run("xrandr --output " + output_ + " --mode " +
                              std::to_string(size.width) + "x" + std::to_string(size.height)),
                  0);
    }

private:
    const PrivateXServer& server_;
    std::string output_;
};

TEST(X11ScreenStream, AWholeDisplayIsFollowedThroughChangesOfItsSize) {
    constexpr std::uint32_t grey = 0x808080;
    // The frame keeps its first size, and the new display is fitted inside it, centred. For
    // "larger", 640x400 into 320x240 allows min(0.5, 0.6) = 0.5, which gives 320x200 with (240 -
    // 200) / 2 = 20 rows above. The other two fit at scale 1, with bars of (640 - 480) / 2 = 80
    // columns or (480 - 360) / 2 = 60 rows.
    const struct {
        const char* what;
        X11Size from, to;
        // Where the display lands in the frames after the change.
        X11Rect picture;
    } cases[] = {
        {"narrower", {640, 480}, {480, 480}, {80, 0, 480, 480}},
        {"wider", {640, 480}, {640, 360}, {0, 60, 640, 360}},
        {"larger", {320, 240}, {640, 400}, {0, 20, 320, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateXServer server;
        WindowHelper helper(server.display());
        const DisplayModes modes(server, helper);
        // A new server starts at 640x480, so the mode is switched beforehand only for the case
        // that starts smaller.
        if (c.from != X11Size{640, 480})
            modes.set(c.from);
        helper.create({0, 0, 640, 480}, grey, "Backdrop");
        // A window in each corner of the display as it will be.
        const int side = 60;
        // Placed for the size after the change, so some lie partly or wholly off the display at
        // first: for "larger", yellow starts at (580, 340) while the display is 320x240. They come
        // into view only if the stream takes in the new size.
        const struct {
            std::uint32_t rgb;
            int x, y;
        } corners[] = {{red, 0, 0},
                       {blue, c.to.width - side, 0},
                       {green, 0, c.to.height - side},
                       {yellow, c.to.width - side, c.to.height - side}};
        for (const auto& corner : corners)
            helper.create({corner.x, corner.y, side, side}, corner.rgb, "Corner");

        RunningStream running(wholeDisplay(server.display()));
        ASSERT_EQ(running.stream.outputSize(), c.from);
        ASSERT_TRUE(running.collector.waitForFrames(2));
        modes.set(c.to);

        const double scale = static_cast<double>(c.picture.width) / c.to.width;
        const auto inPicture = [&](int x, int y) {
            return std::pair{c.picture.x + static_cast<int>(x * scale),
                             c.picture.y + static_cast<int>(y * scale)};
        };
        // Demands everything of one and the same frame, because frames made during the switch may
        // show part of the old or new picture. In the "larger" case the middle of the blue corner,
        // (610, 30), is looked for at (305, 35).
        const auto showsWholeDisplay = [&](const VideoFrame& frame) {
            if (frame.pixels->width() != c.from.width || frame.pixels->height() != c.from.height)
                return false;
            for (const auto& corner : corners) {
                const auto [x, y] = inPicture(corner.x + side / 2, corner.y + side / 2);
                if (!shows(frame, x, y, corner.rgb))
                    return false;
            }
            const auto [middleX, middleY] = inPicture(c.to.width / 2, c.to.height / 2);
            if (!shows(frame, middleX, middleY, grey))
                return false;
            // The bars beside or above and below the picture are black.
            const X11Rect bars[] = {
                {0, 0, c.picture.x, c.from.height},
                {c.picture.right(), 0, c.from.width - c.picture.right(), c.from.height},
                {0, 0, c.from.width, c.picture.y},
                {0, c.picture.bottom(), c.from.width, c.from.height - c.picture.bottom()}};
            // Two of the four bars are empty in each case and are skipped, having no middle to
            // sample. For "narrower", those on the left and right are 80 wide and those above and
            // below have no height.
            for (const X11Rect& bar : bars)
                if (!bar.isEmpty() &&
                    !shows(frame, bar.x + bar.width / 2, bar.y + bar.height / 2, 0x000000))
                    return false;
            return true;
        };
        const VideoFrame frame = running.collector.waitForFrame(showsWholeDisplay);
        ASSERT_TRUE(frame.pixels) << "no frame showed the display as it now is";
        // And it goes on: a repaint shows.
        const std::uint32_t late = helper.create({200, 150, 60, 60}, grey, "Late");
        // The window starts in the backdrop's grey, so it is the repaint that the wait below sees,
        // not the window's appearance.
        helper.command("fill " + std::to_string(late) + " 10b040");
        const auto [lateX, lateY] = inPicture(230, 180);
        EXPECT_TRUE(running.collector
                        .waitForFrame([&, x = lateX, y = lateY](const VideoFrame& f) {
                            return shows(f, x, y, green);
                        })
                        .pixels);
        running.stream.stop();
        EXPECT_TRUE(running.collector.ends().empty());
    }
}

TEST(X11ScreenStream, ARectangleGoesOnWhileItsDisplayHoldsItAndEndsOnceWhenNot) {
    // Both rectangles fit the first 640x480. After the switch to 480x480 the first still does,
    // ending at column 119, while the second begins at column 500, past the new edge.
    const struct {
        const char* what;
        X11Rect source;
        bool ends;
    } cases[] = {
        {"held", {20, 20, 100, 80}, false},
        {"left outside", {500, 380, 100, 80}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateXServer server;
        WindowHelper helper(server.display());
        const DisplayModes modes(server, helper);
        const std::uint32_t window =
            helper.create({c.source.x + 10, c.source.y + 10, 40, 40}, red, "Inside");
        X11ScreenStreamConfiguration configuration = wholeDisplay(server.display());
        configuration.sourceRect = c.source;
        RunningStream running(configuration);
        ASSERT_TRUE(running.collector.waitForFrames(2));
        modes.set({480, 480});
        if (!c.ends) {
            helper.command("fill " + std::to_string(window) + " 10b040");
            // The window sits 10 pixels inside the rectangle and is 40 wide, so (30, 30) is its
            // middle in the frame wherever the rectangle lies.
            const VideoFrame frame = running.collector.waitForFrame(
                [](const VideoFrame& f) { return shows(f, 30, 30, green); });
            ASSERT_TRUE(frame.pixels);
            EXPECT_EQ(frame.pixels->width(), c.source.width);
            EXPECT_EQ(frame.pixels->height(), c.source.height);
            running.stream.stop();
            EXPECT_TRUE(running.collector.ends().empty());
            continue;
        }
        ASSERT_TRUE(running.collector.waitForEnd());
        const std::size_t framesAtEnd = running.collector.count();
        // The display holding it again does not wake an ended stream.
        modes.set({640, 480});
        running.stream.stop();
        EXPECT_EQ(running.collector.ends(), std::vector<std::string>{"regionOutsideDisplay"});
        EXPECT_EQ(running.collector.count(), framesAtEnd);
    }
}

TEST(X11ScreenStream, EndsOnceWhenTheServerDiesAndNeverTakesTheProcessWithIt) {
    PrivateXServer server;
    X11ScreenStreamConfiguration configuration = wholeDisplay(server.display());
    // Cursor and exclusion are both switched on, so the server's death meets a stream that has
    // these to deal with as well as the grab.
    configuration.showsCursor = true;
    configuration.exclusion = {getpid(), {}};
    HostWindows host(server.display());
    host.create({10, 10, 100, 100}, red);
    RunningStream running(configuration);
    ASSERT_TRUE(running.collector.waitForFrames(3));

    server.kill();
    ASSERT_TRUE(running.collector.waitForEnd());
    const std::size_t framesAtEnd = running.collector.count();
    // Stopping after the end has to return and add nothing: the list must still hold the single
    // "serverGone".
    running.stream.stop();
    EXPECT_EQ(running.collector.ends(), std::vector<std::string>{"serverGone"});
    EXPECT_EQ(running.collector.count(), framesAtEnd);
}

TEST(X11ScreenStream, StoppingReportsNoEndAndStopsTheFrames) {
    PrivateXServer server;
    RunningStream running(wholeDisplay(server.display()));
    ASSERT_TRUE(running.collector.waitForFrames(2));
    running.stream.stop();
    // Read after stop() has returned, so the comparison at the end fails if a frame is delivered
    // any later than that.
    const std::size_t framesAtStop = running.collector.count();
    running.stream.stop();
    // A stream that has been stopped must not report the loss of its server either.
    server.kill();
    EXPECT_TRUE(running.collector.ends().empty());
    EXPECT_EQ(running.collector.count(), framesAtStop);
}

TEST(X11ScreenStream, StartRefusesWhatItCannotCapture) {
    PrivateXServer server;
    const std::uint32_t screen = displayNamed(server.display());
    struct Case {
        const char* what;
        X11ScreenStreamConfiguration configuration;
        X11Error::Kind expected;
    };
    // The configurations are filled in by position: server, display id, rectangle, output size.
    // The rectangle at 600 with a width of 41 ends at 641, a single pixel beyond the 640 of the
    // screen, which tests the limit itself.
    const Case cases[] = {
        {"no such display", {server.display(), screen + 1000}, X11Error::Kind::displayNotFound},
        {"no such server", {":4719", screen}, X11Error::Kind::connectionFailed},
        {"rectangle past the right edge",
         {server.display(), screen, X11Rect{600, 0, 41, 10}},
         X11Error::Kind::invalidGeometry},
        {"empty rectangle",
         {server.display(), screen, X11Rect{10, 10, 0, 10}},
         X11Error::Kind::invalidGeometry},
        {"empty output",
         {server.display(), screen, std::nullopt, X11Size{0, 100}},
         X11Error::Kind::invalidGeometry},
    };
    for (const Case& c : cases) {
        // The constructor takes even these configurations; the refusal comes as an exception from
        // start(), so only that call is in the try block.
        X11ScreenStream stream(c.configuration);
        try {
            stream.start([](VideoFrame) {}, [](const X11StreamEnd&) {});
            ADD_FAILURE() << c.what << ": started";
        } catch (const X11Error& error) {
            EXPECT_EQ(error.kind(), c.expected) << c.what << ": " << error.what();
        }
    }

    // The first start must succeed, and an exception from it would fail the test; only the second,
    // on a stream already running, is expected to be refused.
    X11ScreenStream stream(wholeDisplay(server.display()));
    stream.start([](VideoFrame) {}, [](const X11StreamEnd&) {});
    try {
        stream.start([](VideoFrame) {}, [](const X11StreamEnd&) {});
        ADD_FAILURE() << "started twice";
    } catch (const X11Error& error) {
        EXPECT_EQ(error.kind(), X11Error::Kind::invalidState);
    }
}

TEST(X11ScreenStream, FramesOutliveTheirStream) {
    PrivateXServer server;
    WindowHelper helper(server.display());
    helper.create({0, 0, 64, 64}, red, "Red");
    // Declared outside the block so that it outlives both the stream and its collector, which are
    // gone at the closing brace. With the server killed as well, the pixels can be read only if
    // the frame itself keeps their memory alive.
    VideoFrame kept;
    {
        RunningStream running(wholeDisplay(server.display()));
        kept = running.collector.waitForFrame([](const VideoFrame&) { return true; });
    }
    server.kill();
    ASSERT_TRUE(kept.pixels);
    EXPECT_TRUE(shows(kept, 10, 10, red));
}

} // namespace
} // namespace wexi
