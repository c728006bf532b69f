// The X11 layer on a server that stops answering: one that takes the connection and never says a
// word, and a real one whose process is stopped in the middle. Every wait on it ends at the time
// limit with the connection given up, and the server is reached again once it answers.

#include "Platform/X11/X11Error.hpp"
#include "Platform/X11/X11RawClickSource.hpp"
#include "Platform/X11/X11ScreenStream.hpp"
#include "Platform/X11/X11SourceLister.hpp"
#include "Platform/X11/XConnection.hpp"
#include "Support/X11TestSupport.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/randr.h>

namespace wexi {
namespace {

using namespace testing;

constexpr std::chrono::milliseconds shortLimit = 300ms;

// The call throws X11Error timedOut, whose text names the display; a hang is a failure, ended
// by `unblock`.
void expectTimedOut(const std::function<void()>& call, const std::string& display,
                    const std::function<void()>& unblock, const std::string& what) {
    bool timedOut = false;
    EXPECT_TRUE(endsWithin(
        patience,
        [&] {
            try {
                call();
            } catch (const X11Error& error) {
                timedOut = error.kind() == X11Error::Kind::timedOut;
                EXPECT_NE(std::string(error.what()).find(display), std::string::npos)
                    << what << ": " << error.what();
            }
        },
        unblock))
        << what << " waited for ever";
    EXPECT_TRUE(timedOut) << what;
}

TEST(XConnection, AServerThatNeverSetsUpTheConnectionIsGivenUpAndHoldsOneConnectAtATime) {
    auto silent = std::make_unique<SilentXServer>();
    const std::string display = silent->display();
    for (int call = 0; call < 3; ++call)
        expectTimedOut([&] { XConnection::open(display, shortLimit); }, display,
                       [&] { silent.reset(); }, "open " + std::to_string(call));
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->connections(), 1);
    // Other displays are reached as usual meanwhile.
    PrivateXServer other;
    EXPECT_NO_THROW(XConnection::open(other.display()));
}

TEST(XConnection, EveryWaitOnAStoppedServerEndsAtTheTimeLimitAndGivesTheConnectionUp) {
    PrivateXServer server;
    const std::unique_ptr<XConnection> x = XConnection::open(server.display(), shortLimit);
    ASSERT_TRUE(waitForReply(*x, xcb_get_input_focus_reply, xcb_get_input_focus(x->get())));

    server.suspend();
    EXPECT_TRUE(endsWithin(
        patience,
        [&] {
            EXPECT_FALSE(
                waitForReply(*x, xcb_get_input_focus_reply, xcb_get_input_focus(x->get())));
        },
        [&] { server.resume(); }));
    EXPECT_TRUE(x->timedOut());
    EXPECT_TRUE(x->isBroken());
    expectTimedOut([&] { x->throwIfBroken(); }, server.display(), [] {}, "throwIfBroken");
    // What follows on the connection fails without waiting again for the time limit.
    EXPECT_TRUE(endsWithin(
        patience,
        [&] {
            EXPECT_FALSE(x->succeeded(xcb_no_operation_checked(x->get())));
            EXPECT_FALSE(x->hasExtension(&xcb_randr_id));
            x->flush();
        },
        [&] { server.resume(); }));

    server.resume();
    const std::unique_ptr<XConnection> again = XConnection::open(server.display());
    EXPECT_TRUE(waitForReply(*again, xcb_get_input_focus_reply, xcb_get_input_focus(again->get())));
}

// A connect that a caller gave up on goes on by itself, on a thread that may still run while the
// process exits: what it shares with later connects must outlive the exit's clean-up. Here a
// thread keeps connecting to a display with no server (each open tries, waits, tries again)
// while the process exits, and a handler registered first keeps the exit going for a while
// after the other statics are gone.
TEST(XConnection, AProcessThatExitsWhileConnectsAreUnderWayEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] { std::this_thread::sleep_for(300ms); });
            std::thread([] {
                for (;;) {
                    try {
                        XConnection::open(":4799", shortLimit);
                    } catch (const X11Error&) {
                    }
                }
            }).detach();
            std::this_thread::sleep_for(100ms);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(X11SourceLister, AServerThatStopsAnsweringIsAnErrorInTimeAndIsListedAgainOnceItAnswers) {
    PrivateXServer server;
    X11SourceLister lister(server.display());
    ASSERT_EQ(lister.listDisplays().size(), 1u);

    server.suspend();
    // The first on the connection kept from before, the second on a new one the server takes
    // and never sets up.
    expectTimedOut([&] { lister.listWindows(); }, server.display(), [&] { server.resume(); },
                   "listWindows");
    expectTimedOut([&] { lister.listDisplays(); }, server.display(), [&] { server.resume(); },
                   "listDisplays");

    server.resume();
    EXPECT_EQ(lister.listDisplays().size(), 1u);
    EXPECT_NO_THROW(lister.listWindows());
}

TEST(X11ScreenStream, EndsOnceWhenTheServerStopsAnsweringAndItsStopDoesNotWait) {
    PrivateXServer server;
    X11ScreenStreamConfiguration configuration;
    configuration.displayName = server.display();
    configuration.displayId = X11SourceLister(server.display()).listDisplays().at(0).id;
    configuration.showsCursor = true;
    configuration.exclusion = {getpid(), {}};
    HostWindows host(server.display());
    host.create({10, 10, 100, 100}, 0xd01010);
    FrameCollector collector;
    std::string message;
    X11ScreenStream stream(configuration);
    stream.start([&](VideoFrame frame) { collector.add(std::move(frame)); },
                 [&](const X11StreamEnd& end) {
                     message = end.message;
                     collector.ended(end.reason == X11StreamEndReason::serverGone ? "serverGone"
                                                                                  : "other");
                 });
    ASSERT_TRUE(collector.waitForFrames(3));

    server.suspend();
    EXPECT_TRUE(collector.waitForEnd());
    EXPECT_TRUE(endsWithin(
        patience, [&] { stream.stop(); }, [&] { server.resume(); }));
    EXPECT_EQ(collector.ends(), std::vector<std::string>{"serverGone"});
    EXPECT_NE(message.find("did not answer"), std::string::npos) << message;
    server.resume();
}

// The server sets the connection up and then answers nothing: what the first requests seem to
// say (no extension, no display) is not taken for an answer.
TEST(X11ScreenStream, AServerThatAnswersNoRequestFailsTheStartAndTheListingsInTime) {
    auto silent = std::make_unique<SilentXServer>(SilentXServer::Silence::afterSetup);
    const std::string display = silent->display();
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"stream start",
         [&] {
             X11ScreenStreamConfiguration configuration;
             configuration.displayName = display;
             configuration.displayId = 0x100; // the fake screen's root
             X11ScreenStream(configuration).start([](VideoFrame) {}, [](const X11StreamEnd&) {});
         }},
        {"listDisplays", [&] { X11SourceLister(display).listDisplays(); }},
        {"listWindows", [&] { X11SourceLister(display).listWindows(); }},
    };
    for (const auto& [name, call] : calls)
        expectTimedOut(
            call, display, [&] { silent.reset(); }, name);
}

TEST(X11RawClickSource, AServerThatDoesNotAnswerDoesNotStart) {
    auto silent = std::make_unique<SilentXServer>();
    X11RawClickSource source(silent->display());
    EXPECT_TRUE(endsWithin(
        patience, [&] { EXPECT_FALSE(source.start([] {})); }, [&] { silent.reset(); }));
    source.stop();
}

} // namespace
} // namespace wexi
