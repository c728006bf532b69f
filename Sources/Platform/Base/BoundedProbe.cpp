#include "Platform/Base/BoundedProbe.hpp"

#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace wexi {

namespace {

// Starts the probe on a thread of its own, which owns what it needs and is never joined: a probe
// blocked in the system must not hold up its caller. Invalid when no thread could be had.
std::shared_future<bool> startProbe(std::function<bool()> probe) {
    auto answer = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> future = answer->get_future().share();
    try {
        std::thread([answer, probe = std::move(probe)] {
            bool result = false;
            try {
                result = probe();
            } catch (...) {
            }
            answer->set_value(result);
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    return future;
}

// No thread to probe on, or no answer in time: nothing can be said to be reachable.
bool answerOf(const std::shared_future<bool>& future, std::chrono::milliseconds timeLimit) {
    if (!future.valid() || future.wait_for(timeLimit) != std::future_status::ready)
        return false;
    return future.get();
}

bool isDone(const std::shared_future<bool>& future) {
    return !future.valid() || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace

bool answerWithin(std::chrono::milliseconds timeLimit, std::function<bool()> probe) {
    return answerOf(startProbe(std::move(probe)), timeLimit);
}

bool BoundedProbes::answerWithin(const std::string& subject, std::chrono::milliseconds timeLimit,
                                 std::function<bool()> probe) {
    std::shared_future<bool> run;
    {
        const MutexLock lock(mutex_);
        // Finished runs are forgotten, so that each call asks afresh unless one is under way.
        std::erase_if(running_, [](const auto& entry) { return isDone(entry.second); });
        if (const auto found = running_.find(subject); found != running_.end()) {
            run = found->second;
        } else {
            run = startProbe(std::move(probe));
            if (run.valid())
                running_.emplace(subject, run);
        }
    }
    return answerOf(run, timeLimit);
}

} // namespace wexi
