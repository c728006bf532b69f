#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"

namespace wexi {
namespace {

std::string caseName(SessionArtifactStoreError::Kind kind, std::int64_t missingBytes) {
    using Kind = SessionArtifactStoreError::Kind;
    switch (kind) {
    case Kind::insufficientDiskSpace:
        return "insufficientDiskSpace(" + std::to_string(missingBytes) + ")";
    case Kind::invalidSessionId:
        return "invalidSessionId";
    case Kind::pathEscapesSessionRoot:
        return "pathEscapesSessionRoot";
    case Kind::missingManifest:
        return "missingManifest";
    case Kind::unsupportedManifest:
        return "unsupportedManifest";
    case Kind::artifactMissing:
        return "artifactMissing";
    case Kind::finalizationInProgress:
        return "finalizationInProgress";
    }
    return "unknown";
}

} // namespace

SessionArtifactStoreError::SessionArtifactStoreError(Kind kind)
    : SessionArtifactStoreError(kind, 0) {}

SessionArtifactStoreError::SessionArtifactStoreError(Kind kind, std::int64_t missingBytes)
    : kind_(kind), missingBytes_(missingBytes), text_(caseName(kind, missingBytes)) {}

SessionArtifactStoreError
SessionArtifactStoreError::insufficientDiskSpace(std::int64_t missingBytes) {
    return SessionArtifactStoreError(Kind::insufficientDiskSpace, missingBytes);
}

} // namespace wexi
