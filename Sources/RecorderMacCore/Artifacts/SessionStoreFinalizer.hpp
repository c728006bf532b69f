/*
 * Passes each finalisation retry straight to the shared session store, whose result or exception
 * reaches the caller unchanged.
 */
#pragma once

#include "RecorderMacCore/Artifacts/SessionArtifactStore.hpp"
#include "RecorderMacCore/Finalization/SessionFinalizing.hpp"

#include <memory>

namespace wexi {

// The service's finaliser: the session store's own finalisation run.
class SessionStoreFinalizer final : public SessionFinalizing {
public:
    // The store must not be null: retryFinalization dereferences it without a check.
    explicit SessionStoreFinalizer(std::shared_ptr<SessionArtifactStore> store)
        : store_(std::move(store)) {}

    RecordingCompletion retryFinalization(const std::string& sessionId, Progress progress,
                                          StopFlag stop) override {
        return store_->retryFinalization(sessionId, progress, std::move(stop));
    }

private:
    // Shared ownership keeps the store alive as long as this finaliser.
    std::shared_ptr<SessionArtifactStore> store_;
};

} // namespace wexi
