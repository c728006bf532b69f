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
        std::lock_guard lock(mutex_);
        if (queue_ != nullptr) {
            queue_->async(std::move(task));
        }
    }
    void close() {
        std::lock_guard lock(mutex_);
        queue_ = nullptr;
    }

private:
    std::mutex mutex_;
    SerialQueue* queue_;
};

} // namespace

FinalizationJobs::FinalizationJobs(std::shared_ptr<SessionFinalizing> finalizer)
    : finalizer_(std::move(finalizer)) {}

FinalizationJobs::~FinalizationJobs() {
    shutdown();
}

std::shared_ptr<const FinalizationJobs::Job> FinalizationJobs::start(const std::string& sessionId,
                                                                     Reports reports) {
    std::lock_guard lock(mutex_);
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
        std::lock_guard lock(mutex_);
        job.cancelled_ = true;
    }
    changed_.notify_all();
}

void FinalizationJobs::stopSession(const std::string& sessionId) {
    std::unique_lock lock(mutex_);
    const auto ofSession = [&](const std::shared_ptr<Job>& job) {
        return job->sessionId_ == sessionId;
    };
    for (const auto& job : jobs_) {
        if (ofSession(job)) {
            job->cancelled_ = true;
            job->stop_.request();
        }
    }
    changed_.notify_all();
    changed_.wait(lock, [&] {
        return std::none_of(jobs_.begin(), jobs_.end(), [&](const std::shared_ptr<Job>& job) {
            return ofSession(job) && !job->ended_;
        });
    });
    reapEndedLocked();
}

void FinalizationJobs::waitForAll() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
        return std::all_of(jobs_.begin(), jobs_.end(),
                           [](const std::shared_ptr<Job>& job) { return job->ended_; });
    });
    reapEndedLocked();
}

void FinalizationJobs::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        for (const auto& job : jobs_) {
            job->cancelled_ = true;
            job->stop_.request();
        }
    }
    changed_.notify_all();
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
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return job.cancelled_ || !hasEarlierRunningJobLocked(job); });
    // A job that had nothing to wait for starts its export even when it has been replaced since:
    // like a replaced job whose export runs, it leaves the session finished for recovery.
    return !job.stop_.isRequested() && !(job.queuedBehindEarlier_ && job.cancelled_);
}

bool FinalizationJobs::hasEarlierRunningJobLocked(const Job& job) const {
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const std::shared_ptr<Job>& other) {
        return other->sessionId_ == job.sessionId_ && other->id_ < job.id_ && !other->ended_;
    });
}

void FinalizationJobs::markEnded(Job& job) {
    {
        std::lock_guard lock(mutex_);
        job.ended_ = true;
    }
    // Whoever reaps the job joins this thread, so this object outlives the notification.
    changed_.notify_all();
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
