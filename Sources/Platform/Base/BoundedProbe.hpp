#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <unordered_map>

namespace wexi {

// What stands in on Linux for the system's permission records: there is no prompt and no stored
// decision, only whether the recorder can reach each device right now. Every probe gives up after
// the time limit (a hung X or sound server must not stall "permissions.get") and then answers
// false; a probe still blocked in the system finishes on a thread of its own and frees what it
// opened.
inline constexpr std::chrono::milliseconds permissionProbeTimeLimit{1000};

// Runs the probe on a thread of its own and waits at most the time limit for its answer; a late
// answer is dropped and counts as false.
bool answerWithin(std::chrono::milliseconds timeLimit, std::function<bool()> probe);

// Bounded probes that share their runs by subject (an X display's name, say): while a probe of
// a subject is still running, a later call for that subject waits on it, up to its own time
// limit, instead of starting another. A subject that never answers thus holds one thread however
// often it is asked, and calls for other subjects are not held up by it. Thread-safe.
class BoundedProbes {
public:
    bool answerWithin(const std::string& subject, std::chrono::milliseconds timeLimit,
                      std::function<bool()> probe);

private:
    Mutex mutex_;
    std::unordered_map<std::string, std::shared_future<bool>> running_ WEXI_GUARDED_BY(mutex_);
};

} // namespace wexi
