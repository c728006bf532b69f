#include "RecorderMacCore/Service/FinalizationReporter.hpp"

#include "RecorderMacCore/Service/RecorderErrorMapping.hpp"

#include <utility>

namespace wexi {

namespace {

// Progress steps smaller than this are not reported.
constexpr double finalizationProgressStep = 0.01;

} // namespace

FinalizationReporter::FinalizationReporter(std::shared_ptr<SessionFinalizing> finalizer)
    : jobs_(std::move(finalizer)) {}

// The jobs report into the monitor: they end before anything here goes.
FinalizationReporter::~FinalizationReporter() {
    jobs_.shutdown();
}

void FinalizationReporter::emitInitialProgressLocked(RecorderServiceMonitor& monitor,
                                                     const std::string& sessionId,
                                                     std::string_view stage) {
    RecorderEvent fields{.event = RecorderEventName::finalizationProgress};
    fields.sessionId = sessionId;
    fields.progress = 0.0;
    fields.stage = std::string(stage);
    monitor.events.emitSessionEvent(std::move(fields));
}

void FinalizationReporter::cancelLocked(RecorderServiceMonitor& monitor) {
    if (monitor.finalization) {
        jobs_.cancel(*monitor.finalization->job);
        monitor.finalization.reset();
    }
}

void FinalizationReporter::startLocked(RecorderServiceMonitor& monitor,
                                       const std::string& sessionId, std::string_view stage) {
    cancelLocked(monitor);
    auto report = std::make_shared<FinalizationReport>();
    report->sessionId = sessionId;
    report->stage = std::string(stage);
    // The caller has just emitted progress 0 under this session's current number.
    report->sequence = monitor.events.sessionSequence();
    // The jobs end before this goes and the monitor outlives this, so their reports may reach
    // both directly. They take the lock held here, so none runs before the job is known.
    RecorderServiceMonitor* const reported = &monitor;
    report->job = jobs_.start(
        sessionId, {.progress =
                        [reported, report](const FinalizationJobs::Job& job, double fraction) {
                            reportProgress(*reported, *report, job, fraction);
                        },
                    .ended =
                        [reported, report](const FinalizationJobs::Job& job,
                                           const FinalizationJobs::Outcome& outcome) {
                            finish(*reported, *report, job, outcome);
                        }});
    monitor.finalization = report;
}

void FinalizationReporter::emitLocked(RecorderServiceMonitor& monitor, FinalizationReport& report,
                                      RecorderEvent fields) {
    // While the service still holds this session, its events share the session's numbering;
    // after a newer recording has started they go on with the job's own.
    if (monitor.session.holds(report.sessionId)) {
        report.sequence = monitor.events.emitSessionEvent(std::move(fields));
    } else {
        monitor.events.emitNumbered(std::move(fields), ++report.sequence);
    }
}

void FinalizationReporter::reportProgress(RecorderServiceMonitor& monitor,
                                          FinalizationReport& report,
                                          const FinalizationJobs::Job& job, double value) {
    MutexLock lock(monitor.mutex);
    if (job.isCancelled() || report.finished) {
        return;
    }
    const double clamped = clampedFraction(value);
    if (!(clamped == 0 || clamped - report.lastReportedProgress >= finalizationProgressStep)) {
        return;
    }
    report.lastReportedProgress = clamped;
    RecorderEvent fields{.event = RecorderEventName::finalizationProgress};
    fields.sessionId = report.sessionId;
    fields.progress = clamped;
    fields.stage = report.stage;
    emitLocked(monitor, report, std::move(fields));
}

void FinalizationReporter::finish(RecorderServiceMonitor& monitor, FinalizationReport& report,
                                  const FinalizationJobs::Job& job,
                                  const FinalizationJobs::Outcome& outcome) {
    MutexLock lock(monitor.mutex);
    report.finished = true;
    if (monitor.finalization.get() == &report) {
        monitor.finalization.reset();
    }
    if (job.isCancelled()) {
        return;
    }
    // A newer recording that has started meanwhile keeps its state and its source.
    RecordingSessionState& session = monitor.session;
    const bool current = session.holds(report.sessionId);
    if (outcome.completion) {
        const RecordingCompletion& completion = *outcome.completion;
        const std::string outputPath = completion.fileURL.string();
        if (current) {
            session.state = RecordingState::completed;
            session.elapsedMilliseconds = completion.durationMilliseconds;
            session.outputPath = outputPath;
            session.activeSourceId.reset();
        }
        RecorderEvent fields{.event = RecorderEventName::recordingCompleted};
        fields.sessionId = report.sessionId;
        fields.outputPath = outputPath;
        fields.durationMilliseconds = completion.durationMilliseconds;
        fields.fileSizeBytes = completion.fileSizeBytes;
        emitLocked(monitor, report, std::move(fields));
        return;
    }
    if (current) {
        session.state = RecordingState::failed;
    }
    RecorderEvent fields{.event = RecorderEventName::recordingFailed};
    fields.sessionId = report.sessionId;
    // Without a finaliser (no store) there is no failure of its to tell.
    fields.error = outcome.failure ? finalizationFailure(outcome.failure)
                                   : RecorderStableError(RecorderStableErrorCode::internalError);
    emitLocked(monitor, report, std::move(fields));
}

void FinalizationReporter::stopSession(const std::string& sessionId) {
    jobs_.stopSession(sessionId);
}

void FinalizationReporter::waitForAll() {
    jobs_.waitForAll();
}

void FinalizationReporter::shutdown() {
    jobs_.shutdown();
}

} // namespace wexi
