#pragma once

#include <chrono>
#include <functional>

namespace wexi {

// Calendar time, for what the recorder reports as dates (start times, event stamps, manifest
// dates). Durations and media timestamps use the monotonic clock instead.
using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

inline WallClock systemWallClock() {
    return [] { return std::chrono::system_clock::now(); };
}

} // namespace wexi
