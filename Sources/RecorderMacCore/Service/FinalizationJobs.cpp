#include "RecorderMacCore/Service/FinalizationJobs.hpp"

#include "Platform/Base/Log.hpp"
#include "Platform/Base/SerialQueue.hpp"

#include <algorithm>
#include <stdexcept>

namespace wexi {

namespace {

// Hands the finaliser's progress to the job's queue while the finaliser runs. Closed when it has
// returned, so that nothing it reports later can follow the job's end.
class ProgressRelay {
public:
    explicit ProgressRelay(SerialQueue& queue) : queue_(&queue) {}

    void post(SerialQueue::Task task) {
        MutexLock lock(mutex_);
        if (queue_ != nullptr) {
            queue_->async(std::move(task));
        }
    }
    void close() {
        MutexLock lock(mutex_);
        queue_ = nullptr;
    }

private:
    Mutex mutex_;
    SerialQueue* queue_ WEXI_GUARDED_BY(mutex_);
};

} // namespace

FinalizationJobs::FinalizationJobs(std::shared_ptr<SessionFinalizing> finalizer)
    : finalizer_(std::move(finalizer)) {}

FinalizationJobs::~FinalizationJobs() {
    shutdown();
}

std::shared_ptr<const FinalizationJobs::Job> FinalizationJobs::start(const std::string& sessionId,
                                                                     Reports reports) {
    MutexLock lock(mutex_);
    if (shutDown_) {
        throw std::logic_error("finalisation jobs have been shut down");
    }
    reapEndedLocked();
    auto job = std::make_shared<Job>(nextId_, sessionId);
    job->queuedBehindEarlier_ = hasEarlierRunningJobLocked(*job);
    jobs_.reserve(jobs_.size() + 1);
    // The thread waits for this lock before it looks at the other jobs, so it cannot run ahead of
    // its own listing; a thread that cannot be started leaves nothing listed.
    job->thread_ = std::thread([this, job, reports = std::move(reports)] { run(job, reports); });
    jobs_.push_back(job);
    ++nextId_;
    return job;
}

void FinalizationJobs::cancel(const Job& job) {
    {
        MutexLock lock(mutex_);
        job.cancelled_ = true;
    }
    changed_.notifyAll();
}

void FinalizationJobs::stopSession(const std::string& sessionId) {
    MutexLock lock(mutex_);
    for (const auto& job : jobs_) {
        if (job->sessionId_ == sessionId) {
            job->cancelled_ = true;
            job->stop_.request();
        }
    }
    changed_.notifyAll();
    while (hasRunningJobLocked(&sessionId)) {
        changed_.wait(lock);
    }
    reapEndedLocked();
}

void FinalizationJobs::waitForAll() {
    MutexLock lock(mutex_);
    while (hasRunningJobLocked(nullptr)) {
        changed_.wait(lock);
    }
    reapEndedLocked();
}

void FinalizationJobs::shutdown() {
    {
        MutexLock lock(mutex_);
        shutDown_ = true;
        for (const auto& job : jobs_) {
            job->cancelled_ = true;
            job->stop_.request();
        }
    }
    changed_.notifyAll();
    waitForAll();
}

void FinalizationJobs::run(const std::shared_ptr<Job>& job, const Reports& reports) {
    {
        // Progress leaves the finaliser's thread at once and reaches the owner here, in order.
        SerialQueue queue(
            serialQueueLabel("recorder.finalization-progress." + std::to_string(job->id())));
        Outcome outcome;
        if (waitForEarlierJobs(*job) && finalizer_) {
            const auto relay = std::make_shared<ProgressRelay>(queue);
            try {
                outcome.completion = finalizer_->retryFinalization(
                    job->sessionId(),
                    [relay, job, &reports](double fraction) {
                        relay->post([job, &reports, fraction] {
                            if (reports.progress) {
                                reports.progress(*job, fraction);
                            }
                        });
                    },
                    job->stop_);
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            relay->close();
        }
        try {
            queue.sync([&] {
                if (reports.ended) {
                    reports.ended(*job, outcome);
                }
            });
        } catch (const std::exception& error) {
            logLine(LogPrefix::recorder,
                    std::string("finalisation job report failed: ") + error.what());
        }
    }
    markEnded(*job);
}

bool FinalizationJobs::waitForEarlierJobs(const Job& job) {
    MutexLock lock(mutex_);
    while (!job.cancelled_ && hasEarlierRunningJobLocked(job)) {
        changed_.wait(lock);
    }
    // A job that had nothing to wait for starts its export even when it has been replaced since:
    // like a replaced job whose export runs, it leaves the session finished for recovery.
    return !job.stop_.isRequested() && !(job.queuedBehindEarlier_ && job.cancelled_);
}

bool FinalizationJobs::hasEarlierRunningJobLocked(const Job& job) const {
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const std::shared_ptr<Job>& other) {
        return other->sessionId_ == job.sessionId_ && other->id_ < job.id_ && !other->ended_;
    });
}

bool FinalizationJobs::hasRunningJobLocked(const std::string* sessionId) const {
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const std::shared_ptr<Job>& job) {
        return !job->ended_ && (sessionId == nullptr || job->sessionId_ == *sessionId);
    });
}

void FinalizationJobs::markEnded(Job& job) {
    {
        MutexLock lock(mutex_);
        job.ended_ = true;
    }
    // Whoever reaps the job joins this thread, so this object outlives the notification.
    changed_.notifyAll();
}

void FinalizationJobs::reapEndedLocked() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        Job& job = **it;
        if (!job.ended_) {
            ++it;
            continue;
        }
        // An ended job's thread has nothing left to do but return.
        if (job.thread_.joinable()) {
            job.thread_.join();
        }
        it = jobs_.erase(it);
    }
}

} // namespace wexi
