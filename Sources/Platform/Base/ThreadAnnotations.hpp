#pragma once

// Clang's thread-safety annotations, so that a build with -Wthread-safety checks which lock
// guards which field; other compilers see nothing. libstdc++'s std::mutex carries no
// annotations, so the fields that a mutex guards use `Mutex` and `MutexLock` below. State that
// lives on one serial queue is guarded the same way by the queue's SequenceChecker
// (Platform/Base/SequenceChecker.hpp), which code holds once it has asserted that it runs there.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define WEXI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WEXI_THREAD_ANNOTATION(x)
#endif

#define WEXI_CAPABILITY(name) WEXI_THREAD_ANNOTATION(capability(name))
#define WEXI_SCOPED_CAPABILITY WEXI_THREAD_ANNOTATION(scoped_lockable)
#define WEXI_GUARDED_BY(lock) WEXI_THREAD_ANNOTATION(guarded_by(lock))
#define WEXI_PT_GUARDED_BY(lock) WEXI_THREAD_ANNOTATION(pt_guarded_by(lock))
#define WEXI_REQUIRES(...) WEXI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define WEXI_EXCLUDES(...) WEXI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define WEXI_ACQUIRE(...) WEXI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define WEXI_RELEASE(...) WEXI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define WEXI_TRY_ACQUIRE(...) WEXI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define WEXI_ASSERT_CAPABILITY(x) WEXI_THREAD_ANNOTATION(assert_capability(x))
#define WEXI_NO_THREAD_SAFETY_ANALYSIS WEXI_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace wexi {

// A std::mutex that the analysis knows as a lock.
class WEXI_CAPABILITY("mutex") Mutex {
public:
    void lock() WEXI_ACQUIRE() { mutex_.lock(); }
    void unlock() WEXI_RELEASE() { mutex_.unlock(); }
    bool try_lock() WEXI_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope. A waiting ConditionVariable releases it while it waits, which the
// analysis does not see: the caller holds the lock before and after the wait, as it says.
class WEXI_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) WEXI_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() WEXI_RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Leaves and takes the lock again within the scope, for work that must not run under it.
    void unlock() WEXI_RELEASE() { lock_.unlock(); }
    void lock() WEXI_ACQUIRE() { lock_.lock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

// Waits under a MutexLock. There is no waiting on a predicate: a lambda is a function of its own
// to the analysis, which would not know that it runs under the lock, so callers loop in their
// own body (`while (!ready) changed.wait(lock);`).
class ConditionVariable {
public:
    void wait(MutexLock& lock) { condition_.wait(lock.lock_); }
    template <class Clock, class Duration>
    std::cv_status waitUntil(MutexLock& lock,
                             const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition_.wait_until(lock.lock_, deadline);
    }
    void notifyAll() noexcept { condition_.notify_all(); }
    void notifyOne() noexcept { condition_.notify_one(); }

private:
    std::condition_variable condition_;
};

} // namespace wexi
