/*
 * Checks that a log message becomes one prefixed line, and that clock readings never fall and
 * elapsed times never wrap.
 */
#include "Platform/Base/Log.hpp"
#include "Platform/Base/MonotonicClock.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

TEST(Log, OneCallIsOneLine) {
    EXPECT_EQ(logLineText(LogPrefix::recorder, "no microphone is available"),
              "[REC] no microphone is available");
    // Each control character becomes its own space: "\r\t" leaves two.
    EXPECT_EQ(logLineText(LogPrefix::captureController, "failed:\nline two\r\tend"),
              "[CaptureController] failed: line two  end");
    // The explicit length keeps the zero byte in the view; the literal alone would end at "a".
    EXPECT_EQ(logLineText(LogPrefix::mp4Writer, std::string_view("a\0b", 3)), "[MP4Writer] a b");
    logLine(LogPrefix::recorder, "log test line"); // reaches syslog without failing
}

TEST(MonotonicClock, NeverGoesBackAndDifferencesSaturate) {
    const MonotonicClock clock = systemMonotonicClock();
    std::uint64_t previous = clock();
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t now = clock();
        EXPECT_GE(now, previous);
        previous = now;
    }
    EXPECT_EQ(saturatingElapsed(10, 25), 15u);
    // Plain unsigned 10 - 25 would wrap to a huge number.
    EXPECT_EQ(saturatingElapsed(25, 10), 0u);
    EXPECT_EQ(saturatingElapsed(0, UINT64_MAX), UINT64_MAX);
}

} // namespace
} // namespace wexi
