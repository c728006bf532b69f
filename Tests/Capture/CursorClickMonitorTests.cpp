/*
 * Checks that a click monitor starts and stops its event source in balance and forwards presses
 * only while started. Each test shares a FakeClickSource with the monitor, sends clicks through it
 * and reads its start and stop counters. Ending the monitor's lifetime must have the same effect
 * as calling stop.
 */
#include "RecorderMacCore/Capture/CursorClickMonitor.hpp"
#include "Support/FakeClickSource.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing_support::FakeClickSource;

TEST(CursorClickMonitor, StartingTwiceInstallsOneWatchAndEachPressIsOneCallback) {
    auto source = std::make_shared<FakeClickSource>();
    int clicks = 0;
    CursorClickMonitor monitor([&] { ++clicks; }, source);

    EXPECT_TRUE(monitor.start());
    EXPECT_TRUE(monitor.start());
    // The second start reports success without reaching the source again; a second watch could
    // deliver each press twice.
    EXPECT_EQ(source->starts, 1);
    source->click();
    source->click();
    source->click();
    EXPECT_EQ(clicks, 3);
}

TEST(CursorClickMonitor, NothingArrivesAfterStopAndASecondStopDoesNothing) {
    auto source = std::make_shared<FakeClickSource>();
    int clicks = 0;
    CursorClickMonitor monitor([&] { ++clicks; }, source);
    ASSERT_TRUE(monitor.start());

    monitor.stop();
    source->click();
    monitor.stop();
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(source->stops, 1);
    EXPECT_FALSE(monitor.isStarted());
}

TEST(CursorClickMonitor, ASourceThatDoesNotStartLeavesTheMonitorStoppedAndIsNeverStopped) {
    auto source = std::make_shared<FakeClickSource>(false);
    {
        // The inner scope ends the monitor before the counters are read, so a stop issued by its
        // destructor would be counted too.
        CursorClickMonitor monitor([] {}, source);
        EXPECT_FALSE(monitor.start());
        EXPECT_FALSE(monitor.isStarted());
        monitor.stop();
        // A later start asks the source again: nothing was installed the first time.
        EXPECT_FALSE(monitor.start());
    }
    // The fake counts refused attempts as starts.
    EXPECT_EQ(source->starts, 2);
    EXPECT_EQ(source->stops, 0);
}

TEST(CursorClickMonitor, AMonitorLetGoWhileStartedStopsItsSource) {
    auto source = std::make_shared<FakeClickSource>();
    int clicks = 0;
    {
        CursorClickMonitor monitor([&] { ++clicks; }, source);
        ASSERT_TRUE(monitor.start());
    }
    // The source outlives the monitor, so a click sent now would show a callback still attached.
    source->click();
    EXPECT_EQ(source->stops, 1);
    EXPECT_EQ(clicks, 0);
}

TEST(CursorClickMonitor, RefusesToBeMadeWithoutAnEventSource) {
    EXPECT_THROW(CursorClickMonitor([] {}, nullptr), std::invalid_argument);
}

} // namespace
} // namespace wexi
