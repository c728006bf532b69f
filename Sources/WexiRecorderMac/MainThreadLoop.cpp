/*
 * Callers on other threads queue tasks under one mutex and wake the looping thread, which takes
 * them out in posting order.
 */
#include "WexiRecorderMac/MainThreadLoop.hpp"

#include <future>

namespace wexi {

void MainThreadLoop::post(Task task) {
    {
        MutexLock lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    changed_.notifyOne();
}

void MainThreadLoop::runAndWait(const Task& task) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The task is captured by reference because the caller stays blocked until it finishes; the
    // promise is shared because std::function needs a copyable callable.
    post([&task, done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

void MainThreadLoop::stop() {
    {
        MutexLock lock(mutex_);
        stopped_ = true;
    }
    changed_.notifyOne();
}

void MainThreadLoop::run() {
    MutexLock lock(mutex_);
    for (;;) {
        while (!stopped_ && tasks_.empty())
            changed_.wait(lock);
        // Empty here means stopped: a stop with two tasks queued still runs both first.
        if (tasks_.empty()) {
            return;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked so that the task itself may post or stop without deadlock.
        lock.unlock();
        task();
        lock.lock();
    }
}

} // namespace wexi
