/*
 * Reads CLOCK_MONOTONIC and folds its seconds and nanoseconds into one 64-bit count.
 */
#include "Platform/Base/MonotonicClock.hpp"

#include <time.h>

namespace wexi {

std::uint64_t monotonicNowNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace wexi
