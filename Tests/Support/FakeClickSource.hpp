#pragma once

// A click source the test presses by hand; it counts what its monitor asks of it.

#include "RecorderMacCore/Capture/CursorClickEventMonitoring.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace wexi::testing_support {

class FakeClickSource final : public CursorClickEventMonitoring {
public:
    // startsWatching false: start() fails, as when the display has no input extension.
    explicit FakeClickSource(bool startsWatching = true) : startsWatching_(startsWatching) {}

    bool start(std::function<void()> onClick) override {
        std::lock_guard lock(mutex_);
        ++starts;
        if (startsWatching_)
            onClick_ = std::move(onClick);
        running = startsWatching_;
        return startsWatching_;
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        ++stops;
        running = false;
        onClick_ = nullptr;
    }

    // A button pressed anywhere: the monitor hears it while it watches. Called from the test's
    // thread while the monitor may stop on another, so the callback is run outside the lock.
    void click() {
        std::function<void()> onClick;
        {
            std::lock_guard lock(mutex_);
            onClick = onClick_;
        }
        if (onClick)
            onClick();
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<bool> running{false};

private:
    const bool startsWatching_;
    std::mutex mutex_;
    std::function<void()> onClick_;
};

} // namespace wexi::testing_support
