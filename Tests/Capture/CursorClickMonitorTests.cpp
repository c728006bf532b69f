#include "RecorderMacCore/Capture/CursorClickMonitor.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

// Counts what the monitor asks of its event source and lets a test press buttons.
class FakeClickSource : public CursorClickEventMonitoring {
public:
    explicit FakeClickSource(bool startsWatching = true) : startsWatching_(startsWatching) {}

    bool start(std::function<void()> onClick) override {
        ++starts;
        if (startsWatching_)
            onClick_ = std::move(onClick);
        return startsWatching_;
    }
    void stop() override {
        ++stops;
        onClick_ = nullptr;
    }
    void press() {
        if (onClick_)
            onClick_();
    }

    int starts = 0;
    int stops = 0;

private:
    bool startsWatching_;
    std::function<void()> onClick_;
};

TEST(CursorClickMonitor, StartingTwiceInstallsOneWatchAndEachPressIsOneCallback) {
    auto source = std::make_shared<FakeClickSource>();
    int clicks = 0;
    CursorClickMonitor monitor([&] { ++clicks; }, source);

    EXPECT_TRUE(monitor.start());
    EXPECT_TRUE(monitor.start());
    EXPECT_EQ(source->starts, 1);
    source->press();
    source->press();
    source->press();
    EXPECT_EQ(clicks, 3);
}

TEST(CursorClickMonitor, NothingArrivesAfterStopAndASecondStopDoesNothing) {
    auto source = std::make_shared<FakeClickSource>();
    int clicks = 0;
    CursorClickMonitor monitor([&] { ++clicks; }, source);
    ASSERT_TRUE(monitor.start());

    monitor.stop();
    source->press();
    monitor.stop();
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(source->stops, 1);
    EXPECT_FALSE(monitor.isStarted());
}

TEST(CursorClickMonitor, ASourceThatDoesNotStartLeavesTheMonitorStoppedAndIsNeverStopped) {
    auto source = std::make_shared<FakeClickSource>(false);
    {
        CursorClickMonitor monitor([] {}, source);
        EXPECT_FALSE(monitor.start());
        EXPECT_FALSE(monitor.isStarted());
        monitor.stop();
        // A later start asks the source again: nothing was installed the first time.
        EXPECT_FALSE(monitor.start());
    }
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
    source->press();
    EXPECT_EQ(source->stops, 1);
    EXPECT_EQ(clicks, 0);
}

TEST(CursorClickMonitor, RefusesToBeMadeWithoutAnEventSource) {
    EXPECT_THROW(CursorClickMonitor([] {}, nullptr), std::invalid_argument);
}

} // namespace
} // namespace wexi
