/*
 * Builds errors whose text adds detail to the case's name from caseText: a byte count in brackets,
 * or a reason after a colon.
 */
#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"

#include <string>

namespace wexi {

SessionArtifactStoreError
SessionArtifactStoreError::insufficientDiskSpace(std::int64_t missingBytes) {
    // This private constructor sets the kind itself, so the count belongs to that case.
    return SessionArtifactStoreError(missingBytes,
                                     std::string(caseText(Kind::insufficientDiskSpace)) + "(" +
                                         std::to_string(missingBytes) + ")");
}

SessionArtifactStoreError SessionArtifactStoreError::explained(Kind kind, std::string_view why) {
    return SessionArtifactStoreError(kind, std::string(caseText(kind)) + ": " + std::string(why));
}

} // namespace wexi
