#pragma once

#include "Platform/Base/SequenceChecker.hpp"
#include "Platform/Base/SerialQueue.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/Pulse/PulseSourceLister.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace wexi {

class PulseContextLoop;

// Tells its observers whenever the sound server adds or removes a source: a microphone plugged in
// or out, a virtual source loaded or unloaded, a sink (and so its monitor) coming or going. Every
// change reaches every observer, unfiltered, on one thread of the monitor's own, so an observer
// may ask the server again from there. A server that goes away is a change too: its sources are
// gone with it. The monitor then connects again every retry interval and, once back, reports one
// more change, since anything may have changed meanwhile. A server that cannot be reached at
// construction is tried the same way.
class PulseDeviceMonitor {
public:
    struct Options {
        PulseClientOptions client;
        std::chrono::milliseconds retryInterval{1000};
        // Also reports a change of the server's default sink or source (a headset plugged in
        // that the desktop makes the default output), which adds or removes no source.
        bool reportsDefaultChanges = false;
    };

    using Observer = std::function<void()>;

    // Removes its observer when destroyed: once the destructor returns, the observer is not
    // called again (unless it was destroyed from the observer itself).
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration();
        void reset();

        struct Observers;

    private:
        friend class PulseDeviceMonitor;
        Registration(std::weak_ptr<Observers> observers, std::uint64_t id);
        std::weak_ptr<Observers> observers_;
        std::uint64_t id_ = 0;
    };

    explicit PulseDeviceMonitor(Options options);
    PulseDeviceMonitor() : PulseDeviceMonitor(Options{}) {}
    ~PulseDeviceMonitor();
    PulseDeviceMonitor(const PulseDeviceMonitor&) = delete;
    PulseDeviceMonitor& operator=(const PulseDeviceMonitor&) = delete;

    // Observers must not wait for the sound server's threads; asking the server (listing) is fine.
    [[nodiscard]] Registration addObserver(Observer observer);

    // True once the server has confirmed the subscription, waiting at most `patience` for it.
    bool waitUntilSubscribed(std::chrono::milliseconds patience);

private:
    void subscribe();
    void scheduleRetry();
    static void announce(const std::shared_ptr<Registration::Observers>& observers);

    const Options options_;
    const std::shared_ptr<Registration::Observers> observers_;
    // What the loop's callbacks share with the monitor, under the loop's lock. Declared before
    // the loop, so that they outlive its thread.
    bool closing_ WEXI_GUARDED_BY(*loop_) = false;
    bool lostConnection_ WEXI_GUARDED_BY(*loop_) = false;
    const std::unique_ptr<PulseContextLoop> loop_;
    // Declared last: destroyed first, so queued work never finds the connection gone.
    SerialQueue queue_;
    // What subscribing, which runs on the queue, asserts first.
    const SequenceChecker subscribeSequence_{queue_};
};

} // namespace wexi
