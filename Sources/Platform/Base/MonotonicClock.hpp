#pragma once

#include <cstdint>
#include <functional>

namespace wexi {

// System uptime in nanoseconds (CLOCK_MONOTONIC). Every capture timestamp, pause and level
// timing uses it; components that are tested with another clock take a MonotonicClock.
std::uint64_t monotonicNowNanoseconds();

using MonotonicClock = std::function<std::uint64_t()>;

inline MonotonicClock systemMonotonicClock() {
    return &monotonicNowNanoseconds;
}

// later - earlier, or 0 when the later reading is smaller.
constexpr std::uint64_t saturatingElapsed(std::uint64_t earlier, std::uint64_t later) {
    return later > earlier ? later - earlier : 0;
}

} // namespace wexi
