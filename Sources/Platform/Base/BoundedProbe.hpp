#pragma once

#include <chrono>
#include <functional>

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

} // namespace wexi
