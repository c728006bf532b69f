#include "Platform/X11/X11RawClickSource.hpp"
#include "Support/X11TestSupport.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace wexi {
namespace {

using namespace testing;

// Counts clicks and lets a test wait for a count.
class ClickCounter {
public:
    std::function<void()> handler() {
        return [this] {
            const std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return count_ >= count; });
    }
    int count() const {
        const std::lock_guard lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(X11RawClickSource, PressesOfButtonsOneToThreeAndEightUpCountTheWheelNever) {
    PrivateXServer server;
    X11RawClickSource source(server.display());
    ClickCounter clicks;
    ASSERT_TRUE(source.start(clicks.handler()));

    ASSERT_EQ(server.run("xdotool click 1 click 2 click 3"), 0);
    ASSERT_TRUE(clicks.waitFor(3));
    // Wheel steps, then a click that must arrive after them: when it is counted, the wheel's
    // would have been too.
    ASSERT_EQ(server.run("xdotool click 4 click 5 click 6 click 7 click 1"), 0);
    ASSERT_TRUE(clicks.waitFor(4));
    EXPECT_EQ(clicks.count(), 4);
    ASSERT_EQ(server.run("xdotool click 8 click 9"), 0);
    ASSERT_TRUE(clicks.waitFor(6));
    EXPECT_EQ(clicks.count(), 6);
    // A press held down and released is one click.
    ASSERT_EQ(server.run("xdotool mousedown 1 mousemove 50 50 mouseup 1 click 2"), 0);
    ASSERT_TRUE(clicks.waitFor(8));
    EXPECT_EQ(clicks.count(), 8);
}

TEST(X11RawClickSource, ASecondStartInstallsNothingAndNothingArrivesAfterStop) {
    PrivateXServer server;
    X11RawClickSource source(server.display());
    ClickCounter first, second, witness;
    ASSERT_TRUE(source.start(first.handler()));
    EXPECT_TRUE(source.start(second.handler()));
    X11RawClickSource other(server.display());
    ASSERT_TRUE(other.start(witness.handler()));

    ASSERT_EQ(server.run("xdotool click 1"), 0);
    ASSERT_TRUE(witness.waitFor(1));
    ASSERT_TRUE(first.waitFor(1));
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 0);

    source.stop();
    source.stop();
    ASSERT_EQ(server.run("xdotool click 3"), 0);
    ASSERT_TRUE(witness.waitFor(2)); // the click happened and was seen
    other.stop();
    EXPECT_EQ(first.count(), 1);

    // Started again after a stop, it watches again.
    ClickCounter again;
    ASSERT_TRUE(source.start(again.handler()));
    ASSERT_EQ(server.run("xdotool click 2"), 0);
    EXPECT_TRUE(again.waitFor(1));
}

TEST(X11RawClickSource, ADisplayThatCannotBeOpenedDoesNotStartAndAServerThatDiesEndsQuietly) {
    X11RawClickSource nowhere(":4719");
    EXPECT_FALSE(nowhere.start([] {}));
    nowhere.stop();

    PrivateXServer server;
    X11RawClickSource source(server.display());
    ClickCounter clicks;
    ASSERT_TRUE(source.start(clicks.handler()));
    server.kill();
    source.stop(); // returns: the thread saw the server go and ended
    EXPECT_EQ(clicks.count(), 0);
}

} // namespace
} // namespace wexi
