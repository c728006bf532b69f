#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"

#include <deque>
#include <functional>

namespace wexi {

// The work loop of the process's main thread: it runs what is posted to it, one task at a time,
// until it is stopped. The session itself runs on a thread of its own and stops the loop when it
// ends, so that the process can exit.
class MainThreadLoop {
public:
    using Task = std::function<void()>;

    void post(Task task);
    // Runs the task on the loop's thread and waits for it; its exception comes back to the
    // caller. Must not be called from the loop's own thread.
    void runAndWait(const Task& task);
    // Ends run() once the tasks posted before it have run.
    void stop();
    // Runs posted tasks on the calling thread until stop().
    void run();

private:
    Mutex mutex_;
    ConditionVariable changed_;
    std::deque<Task> tasks_ WEXI_GUARDED_BY(mutex_);
    bool stopped_ WEXI_GUARDED_BY(mutex_) = false;
};

} // namespace wexi
