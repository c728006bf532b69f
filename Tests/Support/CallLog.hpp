#pragma once

// What a fake records of the calls made on it, the hook that a test runs at each call, and the
// sink that a fake was given.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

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

// The sink a fake was given by the code under test, delivered to as the real collaborator would:
// from the calling thread, never while the fake holds its own lock.
template <class Event>
class InstalledSink {
public:
    using Sink = std::function<void(const Event&)>;

    void set(Sink sink) {
        std::lock_guard lock(mutex_);
        sink_ = std::move(sink);
    }
    void deliver(const Event& event) {
        Sink sink;
        {
            std::lock_guard lock(mutex_);
            sink = sink_;
        }
        ASSERT_TRUE(sink) << "no sink installed";
        sink(event);
    }

private:
    std::mutex mutex_;
    Sink sink_;
};

} // namespace wexi::testing_support
