#pragma once

#include "Platform/Base/ThreadAnnotations.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizing.hpp"
#include "RecorderMacCore/Service/FinalizationJobs.hpp"
#include "RecorderMacCore/Service/RecorderServiceMonitor.hpp"
#include "RecorderProtocol/RecorderEvent.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wexi {

// What the monitor keeps of one background finalisation. Its throttle and its numbering are its
// own, so a job that outlives the start of a newer recording neither takes that recording's
// numbers nor shares its throttle.
struct FinalizationReport {
    std::string sessionId;
    std::string stage;
    std::shared_ptr<const FinalizationJobs::Job> job;
    double lastReportedProgress = 0;
    // The numbering of this session's events once the service has moved on to another one.
    std::int64_t sequence = 0;
    // Set once the closing event is decided; progress that comes later is dropped.
    bool finished = false;
};

// The service's background finalisations as the host hears of them: the jobs run here, and what
// they report becomes the session's state and its events (progress in steps of at least a
// hundredth, then one closing event, completed or failed). Only the finalisation the monitor
// names is reported; one that was cancelled or replaced ends in silence.
//
// The jobs' reports take the monitor's lock on the jobs' own queues, so none is handled before
// the start that made it has returned. The jobs end before this goes, and the monitor outlives
// this.
class FinalizationReporter {
public:
    // The stage of a finalisation that follows the host's stop, and of one that recovery asked
    // for.
    static constexpr std::string_view stageFinalizing = "finalizing";
    static constexpr std::string_view stageRecoveryFinalizing = "recovery-finalizing";

    // Without a finaliser every finalisation fails at once.
    explicit FinalizationReporter(std::shared_ptr<SessionFinalizing> finalizer);
    // Shuts the jobs down.
    ~FinalizationReporter();
    FinalizationReporter(const FinalizationReporter&) = delete;
    FinalizationReporter& operator=(const FinalizationReporter&) = delete;

    // Progress 0 of a finalisation about to start, in the session's own numbering.
    static void emitInitialProgressLocked(RecorderServiceMonitor& monitor,
                                          const std::string& sessionId, std::string_view stage)
        WEXI_REQUIRES(monitor.mutex);
    // Finalises the session in the background, in place of the finalisation reported so far
    // (which is cancelled). The caller has just emitted progress 0 under the session's current
    // number; the monitor must outlive the job.
    void startLocked(RecorderServiceMonitor& monitor, const std::string& sessionId,
                     std::string_view stage) WEXI_REQUIRES(monitor.mutex);
    // The finalisation reported so far is no longer reported; its export runs on.
    void cancelLocked(RecorderServiceMonitor& monitor) WEXI_REQUIRES(monitor.mutex);

    // Cancels every job of the session and waits until its export has stopped. Not under the
    // monitor's lock, which the reports take.
    void stopSession(const std::string& sessionId);
    // Waits until every finalisation has ended, cancelled ones included.
    void waitForAll();
    // Stops every export at its next packet and joins the jobs; later calls return at once.
    void shutdown();

private:
    static void reportProgress(RecorderServiceMonitor& monitor, FinalizationReport& report,
                               const FinalizationJobs::Job& job, double value)
        WEXI_EXCLUDES(monitor.mutex);
    static void finish(RecorderServiceMonitor& monitor, FinalizationReport& report,
                       const FinalizationJobs::Job& job, const FinalizationJobs::Outcome& outcome)
        WEXI_EXCLUDES(monitor.mutex);
    static void emitLocked(RecorderServiceMonitor& monitor, FinalizationReport& report,
                           RecorderEvent fields) WEXI_REQUIRES(monitor.mutex);

    FinalizationJobs jobs_;
};

} // namespace wexi
