#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace wexi {

// Failures of the session store's own rules. File-system errors (std::system_error) and
// manifest reading errors (SessionManifestError) pass through the store unchanged.
class SessionArtifactStoreError : public std::exception {
public:
    enum class Kind {
        insufficientDiskSpace,  // the volume lacks room to finalise; missingBytes() says how much
        invalidSessionId,       // the id breaks the id rule, or its folder already exists
        pathEscapesSessionRoot, // an id or artifact path leads outside its folder; no root given
        missingManifest,        // the session folder or its "session.json" does not exist
        unsupportedManifest,    // another schema version or session id, or a non-finite time
        artifactMissing,        // the manifest's files or fields do not suffice to finalise
        finalizationInProgress  // the session is being finalised by another call right now
    };

    explicit SessionArtifactStoreError(Kind kind);
    static SessionArtifactStoreError insufficientDiskSpace(std::int64_t missingBytes);

    Kind kind() const noexcept { return kind_; }
    // The bytes still missing; 0 for every other kind.
    std::int64_t missingBytes() const noexcept { return missingBytes_; }
    // The case's name, with the count for insufficientDiskSpace: the store has no texts of its
    // own, and diagnostics show the case.
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const SessionArtifactStoreError& other) const noexcept {
        return kind_ == other.kind_ && missingBytes_ == other.missingBytes_;
    }

private:
    SessionArtifactStoreError(Kind kind, std::int64_t missingBytes);

    Kind kind_;
    std::int64_t missingBytes_;
    std::string text_;
};

} // namespace wexi
