#include "Platform/Base/StopSignal.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace wexi {
namespace {

TEST(StopSignalTests, AWaitEndsWithDataOrWithTheSignal) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    StopSignal stop;
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
    EXPECT_TRUE(stop.waitReadable(ends[0]));

    char byte = 0;
    ASSERT_EQ(::read(ends[0], &byte, 1), 1);
    // A thread blocked on a descriptor with nothing to read is let go by the signal.
    bool result = true;
    std::thread waiter([&] { result = stop.waitReadable(ends[0]); });
    stop.raise();
    waiter.join();
    EXPECT_FALSE(result);
    // Raised it stays raised, even with data waiting.
    ASSERT_EQ(::write(ends[1], "y", 1), 1);
    EXPECT_FALSE(stop.waitReadable(ends[0]));
    ::close(ends[0]);
    ::close(ends[1]);
}

} // namespace
} // namespace wexi
