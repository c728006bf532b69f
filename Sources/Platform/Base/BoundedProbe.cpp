#include "Platform/Base/BoundedProbe.hpp"

#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace wexi {

bool answerWithin(std::chrono::milliseconds timeLimit, std::function<bool()> probe) {
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> future = answer->get_future();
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
        return false; // no thread to probe on: nothing can be said to be reachable
    }
    if (future.wait_for(timeLimit) != std::future_status::ready)
        return false;
    return future.get();
}

} // namespace wexi
