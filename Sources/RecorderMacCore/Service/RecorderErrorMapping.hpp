#pragma once

#include "RecorderProtocol/RecorderStableError.hpp"

#include <exception>
#include <string>

namespace wexi {

class CaptureSourceCataloging;

// What the host learns of a failed command: its stable code and diagnostic, and whether the
// failure also fails the recording the command concerned (a failure the service cannot name, or
// a recording that could not be finalised).
struct CommandFailure {
    RecorderStableError error;
    bool failsSession = false;
};

// The one mapping of a command's thrown error to a stable error code. Anything it does not know
// is INTERNAL_ERROR with the error's text as diagnostic.
CommandFailure commandFailure(std::exception_ptr error);

// A background finalisation's failure: INSUFFICIENT_DISK_SPACE with the missing amount, a session
// that another process took FINALIZATION_FAILED saying so, every other failure
// FINALIZATION_FAILED and nothing more.
RecorderStableError finalizationFailure(std::exception_ptr error);

// The microphone a command names, as the catalog resolves it; one the catalog does not know is
// DEVICE_NOT_FOUND.
std::string resolvedMicrophone(CaptureSourceCataloging& catalog, const std::string& sourceId);

} // namespace wexi
