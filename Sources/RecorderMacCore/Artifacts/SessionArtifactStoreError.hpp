#pragma once

#include "Platform/Base/CaseError.hpp"

#include <cstdint>
#include <string_view>

namespace wexi {

enum class SessionArtifactStoreErrorKind {
    insufficientDiskSpace,  // the volume lacks room to finalise; missingBytes() says how much
    invalidSessionId,       // the id breaks the id rule, or its folder already exists
    pathEscapesSessionRoot, // an id or artifact path leads outside its folder; no root given
    missingManifest,        // the session folder or its "session.json" does not exist
    unsupportedManifest,    // another schema version or session id, or a non-finite time
    artifactMissing,        // the manifest's files or fields do not suffice to finalise
    finalizationInProgress, // the session is being finalised by another call right now
    sessionInUse            // another process holds the session's lock: recording or finalising
};

// The store has no texts of its own: diagnostics show the case's name.
template <>
struct CaseErrorTexts<SessionArtifactStoreErrorKind> {
    static constexpr std::array<const char*, 8> texts = {
        "insufficientDiskSpace", "invalidSessionId", "pathEscapesSessionRoot", "missingManifest",
        "unsupportedManifest",   "artifactMissing",  "finalizationInProgress", "sessionInUse"};
};

// Failures of the session store's own rules. File-system errors (std::system_error) and
// manifest reading errors (SessionManifestError) pass through the store unchanged.
class SessionArtifactStoreError final : public CaseError<SessionArtifactStoreErrorKind> {
public:
    using CaseError::CaseError;
    // Its text names the count: "insufficientDiskSpace(1500000000)".
    static SessionArtifactStoreError insufficientDiskSpace(std::int64_t missingBytes);
    // Its text is the case's name followed by why: "pathEscapesSessionRoot: ... is not set".
    static SessionArtifactStoreError explained(Kind kind, std::string_view why);

    // The bytes still missing; 0 for every other kind.
    std::int64_t missingBytes() const noexcept { return missingBytes_; }

    bool operator==(const SessionArtifactStoreError& other) const noexcept {
        return kind() == other.kind() && missingBytes_ == other.missingBytes_;
    }

private:
    SessionArtifactStoreError(std::int64_t missingBytes, std::string text)
        : CaseError(Kind::insufficientDiskSpace, std::move(text)), missingBytes_(missingBytes) {}

    std::int64_t missingBytes_ = 0;
};

} // namespace wexi
