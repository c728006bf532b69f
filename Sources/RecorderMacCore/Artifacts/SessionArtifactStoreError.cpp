#include "RecorderMacCore/Artifacts/SessionArtifactStoreError.hpp"

#include <string>

namespace wexi {

SessionArtifactStoreError
SessionArtifactStoreError::insufficientDiskSpace(std::int64_t missingBytes) {
    return SessionArtifactStoreError(missingBytes,
                                     std::string(caseText(Kind::insufficientDiskSpace)) + "(" +
                                         std::to_string(missingBytes) + ")");
}

} // namespace wexi
