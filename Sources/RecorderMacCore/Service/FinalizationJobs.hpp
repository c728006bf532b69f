#pragma once

#include "Platform/Base/StopFlag.hpp"
#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizing.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wexi {

// The service's background finalisations. Each job finalises one session on a thread of its own,
// and only after the earlier jobs of the same session have ended: the store refuses a second
// finalisation of a session it is finalising, and the later job must find the session as the
// earlier one left it.
//
// The threads are owned here and joined. Cancelling a job only tells its owner that the job's
// reports are no longer wanted: a job still waiting for an earlier one ends without exporting, a
// running export goes on to its end. Stopping a session (before its folder is deleted) and
// shutting down also ask the running exports to stop early, so neither waits for a whole export.
class FinalizationJobs {
public:
    // How a job ended: with a completion, with a failure, or with neither (no finaliser, or
    // cancelled before its export began).
    struct Outcome {
        std::optional<RecordingCompletion> completion;
        std::exception_ptr failure;
    };

    class Job {
    public:
        Job(std::uint64_t id, std::string sessionId) : id_(id), sessionId_(std::move(sessionId)) {}

        std::uint64_t id() const noexcept { return id_; }
        const std::string& sessionId() const noexcept { return sessionId_; }
        bool isCancelled() const noexcept { return cancelled_.load(); }

    private:
        friend class FinalizationJobs;

        const std::uint64_t id_;
        const std::string sessionId_;
        mutable std::atomic<bool> cancelled_{false};
        StopFlag stop_;
        // Guarded by the owner's mutex (which the analysis cannot name from here).
        bool queuedBehindEarlier_ = false;
        bool ended_ = false;
        std::thread thread_;
    };

    // What a job tells its owner. Both run on a queue of the job's own, one at a time: progress in
    // the order the finaliser reported it while it ran, then ended once. Late progress, reported
    // after the finaliser returned, is dropped. Neither may call back into FinalizationJobs.
    struct Reports {
        std::function<void(const Job& job, double fraction)> progress;
        std::function<void(const Job& job, const Outcome& outcome)> ended;
    };

    // Without a finaliser every job ends at once with neither a completion nor a failure.
    explicit FinalizationJobs(std::shared_ptr<SessionFinalizing> finalizer);
    // Shuts down.
    ~FinalizationJobs();
    FinalizationJobs(const FinalizationJobs&) = delete;
    FinalizationJobs& operator=(const FinalizationJobs&) = delete;

    // Starts a job for the session. Throws std::system_error when no thread can be started and
    // std::logic_error after shutdown; nothing is left behind then.
    std::shared_ptr<const Job> start(const std::string& sessionId, Reports reports)
        WEXI_EXCLUDES(mutex_);

    // Marks the job cancelled (see above). Never waits; may be called under the owner's lock.
    void cancel(const Job& job) WEXI_EXCLUDES(mutex_);

    // Cancels every job of the session, asks their exports to stop early, and waits until they
    // have ended. Must not be called under a lock that the reports take.
    void stopSession(const std::string& sessionId) WEXI_EXCLUDES(mutex_);

    // Waits until every job has ended, cancelled ones included.
    void waitForAll() WEXI_EXCLUDES(mutex_);

    // Cancels every job, asks every export to stop early and joins every thread. Jobs cannot be
    // started afterwards. Runs once; later calls return at once. Must not be called under a lock
    // that the reports take.
    void shutdown() WEXI_EXCLUDES(mutex_);

private:
    void run(const std::shared_ptr<Job>& job, const Reports& reports) WEXI_EXCLUDES(mutex_);
    // False when the job was cancelled while it waited, or its session is being stopped.
    bool waitForEarlierJobs(const Job& job) WEXI_EXCLUDES(mutex_);
    bool hasEarlierRunningJobLocked(const Job& job) const WEXI_REQUIRES(mutex_);
    // Whether a job of the session (of any session when none is given) has not ended yet.
    bool hasRunningJobLocked(const std::string* sessionId) const WEXI_REQUIRES(mutex_);
    void markEnded(Job& job) WEXI_EXCLUDES(mutex_);
    // Joins the threads of the jobs that have ended and forgets them.
    void reapEndedLocked() WEXI_REQUIRES(mutex_);

    const std::shared_ptr<SessionFinalizing> finalizer_;

    Mutex mutex_;
    ConditionVariable changed_;
    std::vector<std::shared_ptr<Job>> jobs_ WEXI_GUARDED_BY(mutex_);
    std::uint64_t nextId_ WEXI_GUARDED_BY(mutex_) = 1;
    bool shutDown_ WEXI_GUARDED_BY(mutex_) = false;
};

} // namespace wexi
