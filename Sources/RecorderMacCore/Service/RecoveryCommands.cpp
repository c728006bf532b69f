#include "RecorderMacCore/Service/RecoveryCommands.hpp"

#include "Platform/Base/Iso8601.hpp"
#include "RecorderMacCore/Artifacts/RecoverableSession.hpp"
#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Service/RecorderErrorMapping.hpp"
#include "RecorderMacCore/Service/RecorderServiceError.hpp"

#include <chrono>
#include <utility>

namespace wexi {

namespace {

using ServiceErrorKind = RecorderServiceError::Kind;

// Stale session folders that "recovery.list" sweeps first: older than a day.
constexpr std::chrono::seconds unrecoverableSweepAge{86'400};

} // namespace

RecoveryCommands::RecoveryCommands(RecorderServiceMonitor& monitor,
                                   FinalizationReporter& finalizations,
                                   std::shared_ptr<SessionArtifactStore> store, WallClock clock)
    : monitor_(monitor), finalizations_(finalizations), store_(std::move(store)),
      clock_(std::move(clock)) {}

JSONValue RecoveryCommands::retryFinalization(const RecorderCommand& command) {
    {
        MutexLock lock(monitor_.mutex);
        if (monitor_.capture) {
            throw RecorderServiceError(ServiceErrorKind::alreadyRecording);
        }
        if (!command.sessionId || !store_) {
            throw RecorderServiceError(ServiceErrorKind::invalidMessage);
        }
        if (monitor_.finalization && monitor_.session.sessionId == command.sessionId) {
            return JSONValue(JSONValue::Object{});
        }
    }
    // Refused here, with the reason, rather than by a run that fails in the background; nothing
    // of this process's own session changes.
    if (isHeldElsewhere(*command.sessionId)) {
        throw SessionArtifactStoreError(SessionArtifactStoreError::Kind::sessionInUse);
    }
    MutexLock lock(monitor_.mutex);
    // What the previous session left (its start, duration, output and source) stays until this
    // finalisation completes.
    monitor_.session.sessionId = command.sessionId;
    monitor_.session.state = RecordingState::finalizing;
    monitor_.events.restartSessionSequence();
    FinalizationReporter::emitInitialProgressLocked(monitor_, *command.sessionId,
                                                    FinalizationReporter::stageRecoveryFinalizing);
    finalizations_.startLocked(monitor_, *command.sessionId,
                               FinalizationReporter::stageRecoveryFinalizing);
    return JSONValue(JSONValue::Object{});
}

bool RecoveryCommands::isHeldElsewhere(const std::string& sessionId) const {
    try {
        return store_->isHeldElsewhere(sessionId);
    } catch (const SessionArtifactStoreError&) {
        // The host hears of the refusal as the end of that finalisation, as of any session
        // that cannot be finalised.
        return false;
    }
}

JSONValue RecoveryCommands::list() {
    if (!store_) {
        throw RecorderServiceError(ServiceErrorKind::artifactStoreUnavailable);
    }
    store_->sweepUnrecoverable(clock_() - unrecoverableSweepAge);
    JSONValue::Array sessions;
    for (const RecoverableSession& session : store_->recoverableSessions()) {
        sessions.push_back(sessionValue(session));
    }
    JSONValue::Object value;
    value["sessions"] = std::move(sessions);
    return JSONValue(std::move(value));
}

JSONValue RecoveryCommands::sessionValue(const RecoverableSession& session) {
    JSONValue::Object value;
    value["sessionId"] = session.sessionId;
    value["recoveryState"] = std::string(rawValue(session.kind));
    value["createdAt"] = formatIso8601(session.createdAt, Iso8601Form::milliseconds);
    value["updatedAt"] = formatIso8601(session.updatedAt, Iso8601Form::milliseconds);
    if (session.outputURL) {
        value["outputPath"] = session.outputURL->string();
    }
    if (session.durationMilliseconds) {
        value["durationMilliseconds"] = *session.durationMilliseconds;
    }
    if (session.fileSizeBytes) {
        value["fileSizeBytes"] = *session.fileSizeBytes;
    }
    return JSONValue(std::move(value));
}

JSONValue RecoveryCommands::discard(const RecorderCommand& command) {
    {
        MutexLock lock(monitor_.mutex);
        if (monitor_.capture) {
            throw RecorderServiceError(ServiceErrorKind::alreadyRecording);
        }
        if (!command.sessionId || !store_) {
            throw RecorderServiceError(ServiceErrorKind::invalidMessage);
        }
    }
    // A delete that the other process's lock will refuse must not cancel this process's retry
    // of the session on its way.
    if (store_->isHeldElsewhere(*command.sessionId)) {
        throw SessionArtifactStoreError(SessionArtifactStoreError::Kind::sessionInUse);
    }
    bool cancelledOwnFinalization = false;
    {
        MutexLock lock(monitor_.mutex);
        if (monitor_.session.sessionId == command.sessionId) {
            cancelledOwnFinalization = monitor_.finalization != nullptr;
            finalizations_.cancelLocked(monitor_);
        }
    }
    // Every job of the session, current or replaced, is cancelled, its export stopped and waited
    // for, so that no finalisation writes into the folder while it is removed.
    finalizations_.stopSession(*command.sessionId);
    try {
        store_->discard(*command.sessionId);
    } catch (...) {
        // The session stays, and the finalisation cancelled for its delete is over: the host
        // hears of that end as of any other, since the delete's own failure does not tell it.
        const std::exception_ptr error = std::current_exception();
        MutexLock lock(monitor_.mutex);
        if (cancelledOwnFinalization && monitor_.session.holds(*command.sessionId)) {
            monitor_.session.state = RecordingState::failed;
            RecorderEvent fields{.event = RecorderEventName::recordingFailed};
            fields.sessionId = command.sessionId;
            fields.error = commandFailure(error).error;
            monitor_.events.emitSessionEvent(std::move(fields));
        }
        throw;
    }
    MutexLock lock(monitor_.mutex);
    if (monitor_.session.sessionId == command.sessionId) {
        monitor_.resetSessionLocked();
    }
    return JSONValue(JSONValue::Object{});
}

} // namespace wexi
