#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace wexi {

// Every queue label is the application's reverse-DNS prefix followed by a fixed suffix, so that
// threads show up under one recognisable name in a debugger or in /proc.
inline constexpr std::string_view serialQueueLabelPrefix = "com.wexi.";

namespace QueueLabelSuffix {
inline constexpr std::string_view capture = "recorder.capture";
inline constexpr std::string_view markupCompletion = "recorder.markup-completion";
inline constexpr std::string_view cameraCapture = "recorder.camera.capture";
inline constexpr std::string_view cameraRecord = "recorder.camera.record";
inline constexpr std::string_view cameraPreviewWrite = "recorder.camera.preview-write";
inline constexpr std::string_view microphoneLifecycle = "recorder.microphone.lifecycle";
inline constexpr std::string_view microphoneSamples = "recorder.microphone.samples";
inline constexpr std::string_view microphonePreview = "recorder.microphone-preview";
} // namespace QueueLabelSuffix

std::string serialQueueLabel(std::string_view suffix);

class SerialQueue;

// A clock that moves only when told to, for the delayed and repeating work of the queues built
// with it. A test that must show that something did not happen in the next second advances the
// clock by a second, and every tick that falls due in it has run when advance() returns, instead
// of sleeping through a second that a loaded machine may not give the queue.
class ManualQueueClock {
public:
    ManualQueueClock();
    ManualQueueClock(const ManualQueueClock&) = delete;
    ManualQueueClock& operator=(const ManualQueueClock&) = delete;

    std::chrono::steady_clock::time_point now() const;

    // Nanoseconds since the clock's start plus one hour, for components that read a
    // MonotonicClock beside their queue: the two agree.
    std::uint64_t monotonicNanoseconds() const;

    // Moves time forward by `by` one deadline at a time: at each of them the work that fell due
    // runs on its queue, and whatever that work queues at once runs too, before time moves on.
    // Call it from a thread that is not one of the clock's queues.
    void advance(std::chrono::nanoseconds by);

private:
    friend class SerialQueue;
    struct Queues;
    const std::shared_ptr<Queues> queues_;
    std::atomic<std::int64_t> elapsed_{0};
};

// One thread that runs its work one piece at a time, in the order it was queued. Components that
// keep their state on a queue touch that state only from work running here; an operation that
// must answer its caller posts with sync() from another thread.
//
// Destruction runs the work already queued for immediate execution, drops delayed and repeating
// work that is not yet due, and joins the thread (or lets it finish on its own when the queue is
// destroyed from its own work).
class SerialQueue {
public:
    using Task = std::function<void()>;

    // Stops delayed or repeating work from starting again; a run already in progress completes.
    // Cancelling twice, or after a one-shot run, does nothing.
    class Cancellation {
    public:
        Cancellation() = default;
        void cancel() const;
        bool isCancelled() const;

        struct Flag; // shared with the queue's copy of the work

    private:
        friend class SerialQueue;
        explicit Cancellation(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}
        std::shared_ptr<Flag> flag_;
    };

    explicit SerialQueue(std::string label);
    // Delayed and repeating work measured against a clock the caller moves; null is the
    // steady clock.
    SerialQueue(std::string label, std::shared_ptr<ManualQueueClock> clock);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    // True when the calling code runs on this queue's thread.
    bool isCurrent() const;

    void async(Task task);

    // Runs the task on the queue once the delay has passed (a negative delay counts as none).
    Cancellation asyncAfter(std::chrono::nanoseconds delay, Task task);

    // Runs the task every interval, the first time one interval from now, until cancelled. Ticks
    // missed while the queue was busy are not made up one by one: the next tick follows the
    // late one by an interval. The interval must be positive.
    Cancellation scheduleRepeating(std::chrono::nanoseconds interval, Task task);

    // Runs the work on the queue and waits for it on the calling thread; its result or exception
    // comes back to the caller. Calling it from the queue itself would wait forever, so that is
    // refused with std::logic_error.
    template <class Work>
    auto sync(Work&& work) -> std::invoke_result_t<Work&> {
        using Result = std::invoke_result_t<Work&>;
        requireNotCurrent();
        // The task shares the promise so that the caller may return, and free its frame, the
        // moment the result is set.
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> future = promise->get_future();
        async([promise, &work] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    promise->set_value();
                } else {
                    promise->set_value(work());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return future.get();
    }

private:
    friend class ManualQueueClock;
    struct State;
    static void runWorker(const std::shared_ptr<State>& state);
    void requireNotCurrent() const;
    Cancellation schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
                          Task task);

    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace wexi
