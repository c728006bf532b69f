#pragma once

#include "RecorderProtocol/JSONValue.hpp"
#include "RecorderProtocol/RecorderSourceType.hpp"
#include "RecorderProtocol/RecordingConfig.hpp"

#include <string>

namespace wexi {

// The source catalogue as the service uses it: it lists sources under opaque identifiers and
// turns those identifiers back into the native ones the captures and devices need. Every call
// blocks its caller; an identifier it does not hold, or one of another kind, fails with
// CaptureSourceCatalogError.
class CaptureSourceCataloging {
public:
    virtual ~CaptureSourceCataloging() = default;

    // The complete "sources.list" value: {"sourceType": ..., "sources": [...]}.
    virtual JSONValue list(RecorderSourceType sourceType) = 0;

    // A copy of the configuration with its display token replaced by the native display
    // identifier and its microphone token by a device id (absent when no microphone is recorded).
    virtual RecordingConfig resolve(const RecordingConfig& config) = 0;

    // The unique device id of the microphone that the identifier names.
    virtual std::string resolveMicrophone(const std::string& sourceId) = 0;

    // The unique device id of the camera that the identifier names.
    virtual std::string resolveCamera(const std::string& sourceId) = 0;
};

} // namespace wexi
