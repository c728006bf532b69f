/*
 * Runs PulseDeviceMonitor against sound servers that the tests start for themselves, and checks
 * when its observers are called. Where a server is there to answer, a test waits for the monitor's
 * subscription, registers its observers, and then causes changes by loading modules or by killing
 * or restarting the server. The calls arrive on a thread other than the test's, so counts and
 * results cross over under a mutex and are awaited through a condition variable.
 */
#include "Platform/Pulse/PulseDeviceMonitor.hpp"
#include "Platform/Pulse/PulseSourceLister.hpp"
#include "PulseTestSupport.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;
using pulse_test::LoadedModule;
using pulse_test::PrivatePulseServer;

// The default retry of one second suits tests whose server stays up. Tests that lose their server,
// or never have one, pass a shorter interval so that retries fall well inside their waits.
PulseDeviceMonitor::Options options(const std::string& server,
                                    std::chrono::milliseconds retry = 1000ms) {
    PulseDeviceMonitor::Options options;
    options.client.serverName = server;
    options.retryInterval = retry;
    return options;
}

// Counts its calls and keeps the threads they came from. The callable from observer() captures
// `this`, so the object has to outlive its registration: the tests declare the registration later,
// and it is therefore destroyed first.
class CountingObserver {
public:
    PulseDeviceMonitor::Observer observer() {
        return [this] {
            const std::lock_guard lock(mutex_);
            ++calls_;
            threads_.insert(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    // The count runs from construction and is never reset, so `atLeast` is a total, not a number
    // of further calls. A total reached before the call returns true at once; false means that the
    // patience ran out.
    bool waitForCalls(int atLeast, std::chrono::milliseconds patience = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return calls_ >= atLeast; });
    }
    int calls() {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    std::set<std::thread::id> threads() {
        const std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    std::set<std::thread::id> threads_;
};

TEST(PulseDeviceMonitor, EverySourceAddedOrRemovedReachesEveryObserverOnTheMonitorsThread) {
    const PrivatePulseServer server;
    PulseDeviceMonitor monitor(options(server.name()));
    // Changes made before the subscription stands could go unseen, so the test ends here if it
    // does not come about.
    ASSERT_TRUE(monitor.waitUntilSubscribed(5s));
    CountingObserver first;
    CountingObserver second;
    const auto firstRegistration = monitor.addObserver(first.observer());
    const auto secondRegistration = monitor.addObserver(second.observer());

    {
        // A sink brings its monitor source: that counts as well, unfiltered.
        const LoadedModule sink(server.name(), "module-null-sink sink_name=speakers");
        EXPECT_TRUE(first.waitForCalls(1));
        const LoadedModule source(server.name(), "module-null-source source_name=mic");
        EXPECT_TRUE(first.waitForCalls(2));
    }
    // Leaving the block unloads in reverse order: the source makes the third call, and the sink,
    // which takes its monitor source with it, the fourth.
    EXPECT_TRUE(first.waitForCalls(4));
    EXPECT_TRUE(second.waitForCalls(4));
    const auto threads = first.threads();
    // The first observer's calls share one thread, the second observer's the same one, and it is
    // not the thread that runs the test.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads, second.threads());
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(PulseDeviceMonitor, RemovedObserverHearsNothingMore) {
    const PrivatePulseServer server;
    PulseDeviceMonitor monitor(options(server.name()));
    ASSERT_TRUE(monitor.waitUntilSubscribed(5s));
    CountingObserver kept;
    CountingObserver removed;
    const auto keptRegistration = monitor.addObserver(kept.observer());
    auto removedRegistration = monitor.addObserver(removed.observer());
    removedRegistration.reset();

    const LoadedModule source(server.name(), "module-null-source source_name=mic");
    // The kept observer shows that the change was delivered at all. Without this wait, a count of
    // zero below could just mean that nothing had arrived yet.
    ASSERT_TRUE(kept.waitForCalls(1));
    EXPECT_EQ(removed.calls(), 0);
}

TEST(PulseDeviceMonitor, ObserverMayListTheServerAndRemoveItselfFromItsOwnCall) {
    const PrivatePulseServer server;
    PulseDeviceMonitor monitor(options(server.name()));
    ASSERT_TRUE(monitor.waitUntilSubscribed(5s));
    PulseSourceLister lister({server.name()});
    std::mutex mutex;
    std::condition_variable listed;
    std::size_t sources = 0;
    // The observer can be called before addObserver's result is stored in `registration`.
    std::mutex registering;
    PulseDeviceMonitor::Registration registration;
    {
        // Held until the assignment is done: a call that comes early blocks on this mutex in its
        // own thread, and so resets a registration that is already stored.
        const std::lock_guard stored(registering);
        registration = monitor.addObserver([&] {
            // Listed before either mutex is taken, so a slow listing blocks neither the
            // registering nor the waiting test.
            const std::size_t count = lister.list().sources.size();
            {
                const std::lock_guard guard(registering);
                // The observer removes itself while its own call is still running. A reset that
                // waited for that call to end would wait for itself.
                registration.reset();
            }
            const std::lock_guard lock(mutex);
            sources = count;
            listed.notify_all();
        });
    }
    const LoadedModule source(server.name(), "module-null-source source_name=mic");
    std::unique_lock lock(mutex);
    // The server started without modules, so the null source is its one source. `sources` begins
    // at 0, which keeps the wait going until the observer has stored its count.
    EXPECT_TRUE(listed.wait_for(lock, 5s, [&] { return sources == 1; }));
}

TEST(PulseDeviceMonitor, ServerThatComesBackIsWatchedAgainAndReportedAsAChange) {
    PrivatePulseServer server;
    PulseDeviceMonitor monitor(options(server.name(), 100ms));
    ASSERT_TRUE(monitor.waitUntilSubscribed(5s));
    CountingObserver observer;
    const auto registration = monitor.addObserver(observer.observer());

    server.restart();
    EXPECT_TRUE(observer.waitForCalls(1));
    // The first call may already come from the loss of the old server, so the new subscription is
    // awaited before the source is loaded.
    ASSERT_TRUE(monitor.waitUntilSubscribed(5s));
    // A restart can bring more than one call, so the new source is measured against the count
    // reached here and not against a fixed number.
    const int afterReturn = observer.calls();
    const LoadedModule source(server.name(), "module-null-source source_name=mic");
    EXPECT_TRUE(observer.waitForCalls(afterReturn + 1));
}

TEST(PulseDeviceMonitor, ServerThatGoesAwayIsAChangeAndSoIsItsReturn) {
    PrivatePulseServer server;
    PulseDeviceMonitor monitor(options(server.name(), 100ms));
    ASSERT_TRUE(monitor.waitUntilSubscribed(5s));
    CountingObserver observer;
    const auto registration = monitor.addObserver(observer.observer());

    // Its sources are gone with it, whether it comes back or not.
    server.kill();
    EXPECT_TRUE(observer.waitForCalls(1));
    // A wait of zero asks for the present state: once the loss has been reported, the monitor no
    // longer counts as subscribed.
    EXPECT_FALSE(monitor.waitUntilSubscribed(0ms));
    const int whileAway = observer.calls();
    server.restart();
    ASSERT_TRUE(monitor.waitUntilSubscribed(10s));
    EXPECT_TRUE(observer.waitForCalls(whileAway + 1));
}

TEST(PulseDeviceMonitor, DefaultOutputChangesAreReportedOnlyWhenAskedFor) {
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "asked for" : "not asked for");
        // Each pass gets a fresh server. On a shared one the first pass would leave headset as the
        // default, and setting it again in the second would change nothing.
        const PrivatePulseServer server(
            {"module-null-sink sink_name=speakers", "module-null-sink sink_name=headset"});
        PulseDeviceMonitor::Options watched = options(server.name());
        watched.reportsDefaultChanges = asked;
        PulseDeviceMonitor monitor(watched);
        ASSERT_TRUE(monitor.waitUntilSubscribed(5s));
        CountingObserver observer;
        const auto registration = monitor.addObserver(observer.observer());

        pulse_test::pactl(server.name(), "set-default-sink headset");
        if (asked) {
            EXPECT_TRUE(observer.waitForCalls(1));
            continue;
        }
        // Changes arrive in the server's order: once the source's is in, the default's would be.
        const LoadedModule source(server.name(), "module-null-source source_name=mic");
        ASSERT_TRUE(observer.waitForCalls(1));
        // The one call is the new source's. A default change reported ahead of it would make the
        // count 2.
        EXPECT_EQ(observer.calls(), 1);
    }
}

TEST(PulseDeviceMonitor, MissingServerAtStartIsTriedAgainUntilItAppears) {
    PulseDeviceMonitor monitor(options("unix:/nonexistent/wexi/native", 50ms));
    // With a retry interval of 50 ms, the 300 ms leave room for several attempts, and the wait
    // still has to end with false.
    EXPECT_FALSE(monitor.waitUntilSubscribed(300ms));
    // Destroying it while it retries ends cleanly.
}

} // namespace
} // namespace wexi
