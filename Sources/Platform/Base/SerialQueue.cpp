#include "Platform/Base/SerialQueue.hpp"

#include "Platform/Base/Log.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <queue>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>

namespace wexi {

std::string serialQueueLabel(std::string_view suffix) {
    std::string label(serialQueueLabelPrefix);
    label.append(suffix);
    return label;
}

struct SerialQueue::Cancellation::Flag {
    std::atomic<bool> cancelled{false};
    // A tick waits in the ready list: a busy queue gets one late tick, not a pile of them.
    std::atomic<bool> tickWaiting{false};
};

void SerialQueue::Cancellation::cancel() const {
    if (flag_)
        flag_->cancelled.store(true);
}

bool SerialQueue::Cancellation::isCancelled() const {
    return flag_ && flag_->cancelled.load();
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A deadline that saturates instead of wrapping round into the past for very long delays.
SteadyTime after(SteadyTime start, std::chrono::nanoseconds delay) {
    return delay >= SteadyTime::max() - start ? SteadyTime::max() : start + delay;
}

struct TimedWork {
    SteadyTime deadline;
    std::uint64_t order = 0; // equal deadlines run in the order they were scheduled
    std::chrono::nanoseconds interval{0};
    std::shared_ptr<SerialQueue::Task> task;
    std::shared_ptr<SerialQueue::Cancellation::Flag> flag;
};

struct LaterFirst {
    bool operator()(const TimedWork& a, const TimedWork& b) const {
        if (a.deadline != b.deadline)
            return a.deadline > b.deadline;
        return a.order > b.order;
    }
};

} // namespace

struct SerialQueue::State {
    State(std::string name, std::shared_ptr<ManualQueueClock> manualClock)
        : label(std::move(name)), clock(std::move(manualClock)) {}

    SteadyTime now() const { return clock ? clock->now() : std::chrono::steady_clock::now(); }

    const std::string label;
    const std::shared_ptr<ManualQueueClock> clock;
    Mutex mutex;
    ConditionVariable wake;
    std::deque<Task> ready WEXI_GUARDED_BY(mutex);
    std::priority_queue<TimedWork, std::vector<TimedWork>, LaterFirst>
        timers WEXI_GUARDED_BY(mutex);
    std::uint64_t nextOrder WEXI_GUARDED_BY(mutex) = 0;
    // Read by a manual clock to tell when its queues fall quiet
    std::uint64_t tasksRun WEXI_GUARDED_BY(mutex) = 0;
    bool stopping WEXI_GUARDED_BY(mutex) = false;

    // Moves every timer that is due into the ready list, re-arming the repeating ones.
    void releaseDueTimers(SteadyTime now) WEXI_REQUIRES(mutex) {
        while (!timers.empty() && timers.top().deadline <= now) {
            TimedWork due = timers.top();
            timers.pop();
            if (due.flag->cancelled.load())
                continue;
            if (!due.flag->tickWaiting.exchange(true)) {
                ready.push_back([task = due.task, flag = due.flag] {
                    flag->tickWaiting.store(false);
                    if (!flag->cancelled.load())
                        (*task)();
                });
            }
            if (due.interval.count() > 0) {
                due.deadline = after(due.deadline, due.interval);
                if (due.deadline <= now)
                    due.deadline = after(now, due.interval);
                due.order = nextOrder++;
                timers.push(std::move(due));
            }
        }
    }
};

struct ManualQueueClock::Queues {
    Mutex mutex;
    std::vector<std::weak_ptr<SerialQueue::State>> states WEXI_GUARDED_BY(mutex);

    std::vector<std::shared_ptr<SerialQueue::State>> live() {
        MutexLock lock(mutex);
        std::vector<std::shared_ptr<SerialQueue::State>> alive;
        std::erase_if(states, [&](const std::weak_ptr<SerialQueue::State>& weak) {
            auto state = weak.lock();
            if (!state)
                return true;
            alive.push_back(std::move(state));
            return false;
        });
        return alive;
    }
};

namespace {

thread_local const void* currentQueueState = nullptr;

void runLogged(const std::string& label, SerialQueue::Task& task) {
    try {
        task();
    } catch (const std::exception& error) {
        logLine(LogPrefix::serialQueue, label + ": work failed: " + error.what());
    } catch (...) {
        logLine(LogPrefix::serialQueue, label + ": work failed with an unknown error");
    }
}

} // namespace

void SerialQueue::runWorker(const std::shared_ptr<State>& state) {
    currentQueueState = state.get();
    MutexLock lock(state->mutex);
    for (;;) {
        if (!state->stopping)
            state->releaseDueTimers(state->now());
        if (!state->ready.empty()) {
            Task task = std::move(state->ready.front());
            state->ready.pop_front();
            lock.unlock();
            runLogged(state->label, task);
            task = nullptr; // release what the work captured before taking the lock again
            lock.lock();
            ++state->tasksRun;
            continue;
        }
        if (state->stopping)
            return;
        // A manual clock's time moves only in advance(), which wakes the queue itself.
        if (state->timers.empty() || state->clock) {
            state->wake.wait(lock);
        } else {
            state->wake.waitUntil(lock, state->timers.top().deadline);
        }
    }
}

namespace {

std::string threadName(const std::string& label) {
    // Linux allows 15 characters; the prefix is the same for every queue, so keep the suffix.
    std::string_view name(label);
    if (name.starts_with(serialQueueLabelPrefix))
        name.remove_prefix(serialQueueLabelPrefix.size());
    return std::string(name.substr(0, 15));
}

} // namespace

SerialQueue::SerialQueue(std::string label) : SerialQueue(std::move(label), nullptr) {}

SerialQueue::SerialQueue(std::string label, std::shared_ptr<ManualQueueClock> clock)
    : state_(std::make_shared<State>(std::move(label), std::move(clock))),
      worker_([state = state_] { runWorker(state); }) {
    pthread_setname_np(worker_.native_handle(), threadName(state_->label).c_str());
    if (state_->clock) {
        MutexLock lock(state_->clock->queues_->mutex);
        state_->clock->queues_->states.push_back(state_);
    }
}

SerialQueue::~SerialQueue() {
    {
        MutexLock lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notifyAll();
    // The worker holds the state itself, so when the last owner lets go from the queue's own
    // work the thread finishes that work and the rest of the queue on its own.
    if (isCurrent()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

const std::string& SerialQueue::label() const {
    return state_->label;
}

bool SerialQueue::isCurrent() const {
    return currentQueueState == state_.get();
}

void SerialQueue::requireNotCurrent() const {
    if (isCurrent())
        throw std::logic_error("SerialQueue::sync on its own queue (" + state_->label + ")");
}

void SerialQueue::async(Task task) {
    {
        MutexLock lock(state_->mutex);
        state_->ready.push_back(std::move(task));
    }
    state_->wake.notifyOne();
}

SerialQueue::Cancellation SerialQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    return schedule(delay, std::chrono::nanoseconds{0}, std::move(task));
}

SerialQueue::Cancellation SerialQueue::scheduleRepeating(std::chrono::nanoseconds interval,
                                                         Task task) {
    if (interval.count() <= 0)
        throw std::invalid_argument("SerialQueue::scheduleRepeating needs a positive interval");
    return schedule(interval, interval, std::move(task));
}

SerialQueue::Cancellation SerialQueue::schedule(std::chrono::nanoseconds delay,
                                                std::chrono::nanoseconds interval, Task task) {
    auto flag = std::make_shared<Cancellation::Flag>();
    if (delay.count() < 0)
        delay = std::chrono::nanoseconds{0};
    {
        MutexLock lock(state_->mutex);
        state_->timers.push(TimedWork{after(state_->now(), delay), state_->nextOrder++, interval,
                                      std::make_shared<Task>(std::move(task)), flag});
    }
    state_->wake.notifyOne();
    return Cancellation(flag);
}

namespace {

// Readings start an hour in, so that "a while ago" never lies before the clock's start.
constexpr std::chrono::nanoseconds manualClockStart = std::chrono::hours(1);

} // namespace

ManualQueueClock::ManualQueueClock() : queues_(std::make_shared<Queues>()) {}

std::chrono::steady_clock::time_point ManualQueueClock::now() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            manualClockStart + std::chrono::nanoseconds(elapsed_.load())));
}

std::uint64_t ManualQueueClock::monotonicNanoseconds() const {
    return static_cast<std::uint64_t>((manualClockStart.count() + elapsed_.load()));
}

void ManualQueueClock::advance(std::chrono::nanoseconds by) {
    const std::int64_t target = elapsed_.load() + std::max<std::int64_t>(by.count(), 0);
    // Hands each queue what is due and a marker behind it, and waits for the markers; repeated
    // while the work that ran queued more, so that a tick's consequences on other queues of the
    // clock have run before time moves on.
    const auto settle = [this] {
        for (;;) {
            bool busy = false;
            std::vector<std::future<void>> markers;
            std::vector<std::uint64_t> before;
            const auto states = queues_->live();
            for (const auto& state : states) {
                auto marker = std::make_shared<std::promise<void>>();
                {
                    MutexLock lock(state->mutex);
                    if (state->stopping)
                        continue;
                    state->releaseDueTimers(now());
                    busy = busy || state->ready.size() > 0;
                    state->ready.push_back([marker] { marker->set_value(); });
                }
                state->wake.notifyOne();
                markers.push_back(marker->get_future());
            }
            for (auto& marker : markers)
                marker.wait();
            if (!busy)
                return;
        }
    };
    for (;;) {
        settle();
        std::int64_t next = target;
        for (const auto& state : queues_->live()) {
            MutexLock lock(state->mutex);
            if (state->timers.empty())
                continue;
            const std::int64_t due =
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    state->timers.top().deadline.time_since_epoch() - manualClockStart)
                    .count();
            next = std::min(next, std::max(due, elapsed_.load()));
        }
        const bool last = next >= target;
        elapsed_.store(next);
        settle();
        if (last)
            return;
    }
}

} // namespace wexi
