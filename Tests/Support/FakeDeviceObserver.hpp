#pragma once

// Capture-device notifications that the test fires by hand; it counts who is watching.

#include "RecorderMacCore/Microphone/CaptureDeviceNotifying.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace wexi::testing_support {

class FakeDeviceObserver final : public CaptureDeviceNotifying {
public:
    std::unique_ptr<Observation>
    observeCaptureDeviceChanges(std::function<void()> onChange) override {
        std::lock_guard lock(mutex_);
        const std::uint64_t token = ++next_;
        observers_[token] = std::move(onChange);
        return std::make_unique<Removal>(this, token);
    }
    // How many observations are in place.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return observers_.size();
    }
    // A device came or went: every observer in place hears it, outside the lock, so an observer
    // may end its observation meanwhile.
    void fire() {
        std::map<std::uint64_t, std::function<void()>> copy;
        {
            std::lock_guard lock(mutex_);
            copy = observers_;
        }
        for (auto& [token, observer] : copy)
            observer();
    }

private:
    struct Removal final : Observation {
        Removal(FakeDeviceObserver* observer, std::uint64_t number)
            : owner(observer), token(number) {}
        ~Removal() override {
            std::lock_guard lock(owner->mutex_);
            owner->observers_.erase(token);
        }
        FakeDeviceObserver* owner;
        std::uint64_t token;
    };
    std::mutex mutex_;
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t next_ = 0;
};

} // namespace wexi::testing_support
