#pragma once

// What a fake records of the calls made on it, and the hook that a test runs at each call.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wexi::testing_support {

// Runs before each operation of a fake with the operation's name; it may throw to make the
// operation fail, or block to hold it.
using Hook = std::function<void(std::string_view operation)>;

// Records the operations made on a fake, in order, from any thread.
class CallLog {
public:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int count(std::string_view call) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

} // namespace wexi::testing_support
