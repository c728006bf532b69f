/*
 * Watches the sound server for sources that come and go, and on request for changed defaults, and
 * tells registered observers on a serial queue. subscribe connects and asks for events; the event
 * callback and the connection lost handler, both on the loop's thread, only queue an announce, so
 * observers never run there. A loss or a failed attempt schedules another subscribe, and the one
 * that succeeds announces once, since changes may have been missed meanwhile. closing_ and
 * lostConnection_ are shared under the loop's lock, the observer list under its own mutex.
 */
#include "Platform/Pulse/PulseDeviceMonitor.hpp"

#include "Platform/Base/ThreadAnnotations.hpp"
#include "Platform/Pulse/PulseContextLoop.hpp"
#include "Platform/Pulse/PulseError.hpp"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <pulse/subscribe.h>

namespace wexi {

// Shared by the monitor, its queued announcements and, weakly, the registrations, so a
// registration may outlive the monitor and an announcement needs no monitor to run.
struct PulseDeviceMonitor::Registration::Observers {
    Mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Observer>> byId WEXI_GUARDED_BY(mutex);
    // Starts at 1 because id 0 marks a registration that holds nothing.
    std::uint64_t nextId WEXI_GUARDED_BY(mutex) = 1;
    bool subscribed WEXI_GUARDED_BY(mutex) = false;
    ConditionVariable subscribedChanged;

    // Held while observers are called, so that a removal can wait for a call in progress.
    Mutex delivering;
    // Lets reset recognise a call made from inside an observer; atomic because it is read without
    // a lock.
    std::atomic<std::thread::id> deliveringThread{};
};

PulseDeviceMonitor::Registration::Registration(std::weak_ptr<Observers> observers, std::uint64_t id)
    : observers_(std::move(observers)), id_(id) {}

PulseDeviceMonitor::Registration::Registration(Registration&& other) noexcept
    : observers_(std::move(other.observers_)), id_(other.id_) {
    other.id_ = 0;
}

PulseDeviceMonitor::Registration&
PulseDeviceMonitor::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // Removes the observer held so far, which would otherwise stay in the list with no
        // registration left to remove it.
        reset();
        observers_ = std::move(other.observers_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

PulseDeviceMonitor::Registration::~Registration() {
    reset();
}

void PulseDeviceMonitor::Registration::reset() {
    const std::shared_ptr<Observers> observers = observers_.lock();
    observers_.reset();
    if (!observers || id_ == 0)
        return;
    {
        MutexLock lock(observers->mutex);
        observers->byId.erase(id_);
    }
    id_ = 0;
    // An observer that drops a registration runs on the thread that already holds delivering, and
    // waiting for it there would never end. On other threads the wait lasts for the whole round of
    // calls, so the caller must hold no lock that an observer needs.
    if (observers->deliveringThread.load() != std::this_thread::get_id()) {
        // A call that began before the removal ends before the removal returns.
        MutexLock wait(observers->delivering);
    }
}

PulseDeviceMonitor::PulseDeviceMonitor(Options options)
    : options_(std::move(options)), observers_(std::make_shared<Registration::Observers>()),
      loop_(std::make_unique<PulseContextLoop>(options_.client.serverName, "wexi-recorder devices",
                                               options_.client.timeLimit)),
      queue_(serialQueueLabel("recorder.pulse.devices")) {
    loop_->setConnectionLostHandler([this] {
        loop_->assertInLoopThread();
        // Read under the loop's lock, which libpulse holds during this call; once the destructor
        // has set it, nothing more is queued from here.
        if (closing_)
            return;
        lostConnection_ = true;
        {
            MutexLock lock(observers_->mutex);
            // From here waitUntilSubscribed waits again, until a later subscribe succeeds.
            observers_->subscribed = false;
        }
        queue_.async([observers = observers_] { announce(observers); });
        scheduleRetry();
    });
    // Connecting can block up to the time limit, so it is left to the queue and the constructor
    // does not wait for the server.
    queue_.async([this] { subscribe(); });
}

PulseDeviceMonitor::~PulseDeviceMonitor() {
    // The lock keeps callbacks out while closing_ is set and the event callback, which holds a
    // pointer to this monitor, is removed. It is released at the end of the body, before the
    // members are destroyed.
    PulseContextLoop::Guard guard(*loop_);
    closing_ = true;
    if (pa_context* context = loop_->readyContextLocked())
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
}

// The observer is not called at once, only for later announcements. The result must be kept: its
// destruction removes the observer again.
PulseDeviceMonitor::Registration PulseDeviceMonitor::addObserver(Observer observer) {
    MutexLock lock(observers_->mutex);
    const std::uint64_t id = observers_->nextId++;
    observers_->byId.emplace(id, std::make_shared<Observer>(std::move(observer)));
    return Registration(observers_, id);
}

bool PulseDeviceMonitor::waitUntilSubscribed(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    MutexLock lock(observers_->mutex);
    while (!observers_->subscribed) {
        // Reads the flag again on a timeout, so a subscription that came right at the deadline
        // still counts.
        if (observers_->subscribedChanged.waitUntil(lock, deadline) == std::cv_status::timeout)
            return observers_->subscribed;
    }
    return true;
}

void PulseDeviceMonitor::scheduleRetry() {
    queue_.asyncAfter(options_.retryInterval, [this] { subscribe(); });
}

void PulseDeviceMonitor::announce(const std::shared_ptr<Registration::Observers>& observers) {
    MutexLock delivering(observers->delivering);
    observers->deliveringThread.store(std::this_thread::get_id());
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> current;
    {
        MutexLock lock(observers->mutex);
        // Copied so that observers run without the list's mutex and may add or remove others. The
        // shared pointers keep an observer alive even when it removes itself during its call.
        current.assign(observers->byId.begin(), observers->byId.end());
    }
    for (const auto& [id, observer] : current) {
        {
            MutexLock lock(observers->mutex);
            // If observer 1 removes observer 2, the copy still holds 2 but byId does not, so 2 is
            // skipped. A removal from another thread just after this test waits in reset until the
            // round is over.
            if (observers->byId.count(id) == 0)
                continue;
        }
        try {
            (*observer)();
        } catch (...) {
            // One observer's failure is not the others' business.
        }
    }
    observers->deliveringThread.store(std::thread::id());
}

void PulseDeviceMonitor::subscribe() {
    subscribeSequence_.assertOnQueue();
    bool reconnected = false;
    {
        // One deadline covers the wait for the lock, the connection and the subscription: with a
        // limit of 2 s, a connection that takes 1.5 s leaves 0.5 s for the rest.
        const auto deadline = loop_->deadline();
        PulseContextLoop::Guard guard(*loop_);
        if (closing_)
            return;
        try {
            pa_context* context = loop_->connectedLocked(deadline);
            // Set before the subscription is requested, so that the first event already finds it.
            pa_context_set_subscribe_callback(
                context,
                [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
                    auto* monitor = static_cast<PulseDeviceMonitor*>(self);
                    monitor->loop_->assertInLoopThread();
                    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
                    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
                    // Changes to an existing source, such as its volume, are left out; only the
                    // set of sources matters.
                    const bool sourceCameOrWent =
                        facility == PA_SUBSCRIPTION_EVENT_SOURCE &&
                        (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE);
                    // The server's own record changes with its defaults, and hardly otherwise.
                    const bool defaultsChanged = monitor->options_.reportsDefaultChanges &&
                                                 facility == PA_SUBSCRIPTION_EVENT_SERVER &&
                                                 type == PA_SUBSCRIPTION_EVENT_CHANGE;
                    if (monitor->closing_ || !(sourceCameOrWent || defaultsChanged))
                        return;
                    // Captures the shared observers rather than the monitor, and moves the calls
                    // off the loop's thread, which must stay free to serve the connection.
                    monitor->queue_.async(
                        [observers = monitor->observers_] { announce(observers); });
                },
                this);
            loop_->awaitLocked(pa_context_subscribe(context,
                                                    static_cast<pa_subscription_mask_t>(
                                                        PA_SUBSCRIPTION_MASK_SOURCE |
                                                        (options_.reportsDefaultChanges
                                                             ? PA_SUBSCRIPTION_MASK_SERVER
                                                             : PA_SUBSCRIPTION_MASK_NULL)),
                                                    nullptr, nullptr),
                               deadline, "subscribing to source changes");
        } catch (const PulseError&) {
            // Whatever the server holds when it is reached at last is news to the observers.
            lostConnection_ = true;
            // A context that never became ready does not reach the lost handler, so a failed
            // attempt has to book the next one itself.
            scheduleRetry();
            return;
        }
        // False for a first attempt that succeeds: nothing was missed, so nothing is announced.
        reconnected = lostConnection_;
        lostConnection_ = false;
        MutexLock lock(observers_->mutex);
        observers_->subscribed = true;
        observers_->subscribedChanged.notifyAll();
    }
    // Called after the Guard is gone, so slow observers do not hold up the loop. The subscription
    // is already in place, so a change made while they look at the server brings another
    // announcement.
    if (reconnected)
        announce(observers_);
}

} // namespace wexi
