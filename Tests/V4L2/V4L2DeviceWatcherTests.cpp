/*
 * Creates and removes files in a temporary folder under watch and counts the watcher's callbacks,
 * with a mutex and condition variable between the callback and the waiting test.
 */
#include "Platform/V4L2/V4L2DeviceWatcher.hpp"
#include "Support/TemporaryFolder.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace wexi {
namespace {

using namespace std::chrono_literals;

TEST(V4L2DeviceWatcherTests, ToldOfVideoNodesComingAndGoingOnly) {
    const testing_support::TemporaryFolder scratch("watch");
    const std::filesystem::path& folder = scratch.path();

    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    const auto waitFor = [&](int count) {
        std::unique_lock lock(mutex);
        // Returns false after ten seconds without enough changes, so a missed event fails the test
        // and does not hang it.
        return changed.wait_for(lock, 10s, [&] { return changes >= count; });
    };
    {
        V4L2DeviceWatcher watcher(
            [&] {
                std::lock_guard lock(mutex);
                ++changes;
                changed.notify_all();
            },
            folder);
        std::ofstream(folder / "audio0").put('x');
        // Gives a wrong report of audio0 time to arrive; it would push the final count to 3.
        std::this_thread::sleep_for(100ms);
        std::ofstream(folder / "video7").put('x');
        ASSERT_TRUE(waitFor(1));
        std::filesystem::remove(folder / "video7");
        ASSERT_TRUE(waitFor(2));
        std::lock_guard lock(mutex);
        EXPECT_EQ(changes, 2);
    }
    // Stopped: later changes are not told.
    std::ofstream(folder / "video8").put('x');
    // Nothing can be waited for when no call is expected, hence a plain pause.
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(changes, 2);
    }
    EXPECT_THROW(V4L2DeviceWatcher([] {}, folder / "missing"), std::system_error);
}

} // namespace
} // namespace wexi
