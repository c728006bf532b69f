/*
 * Turns a failure kind into its diagnostic text once, while the exception is constructed, and
 * stores it. what() can therefore return a pointer into that stored string, which stays valid as
 * long as the exception object does. The missing byte count shapes the text of
 * insufficientDiskSpace alone.
 */
#include "RecorderMacCore/Capture/CaptureControllerError.hpp"

#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"

namespace wexi {
namespace {

std::string describe(CaptureControllerError::Kind kind, std::int64_t missingBytes) {
    using Kind = CaptureControllerError::Kind;
    switch (kind) {
    case Kind::insufficientDiskSpace:
        return "Not enough free disk space \u2014 about " +
               FinalizationDiskBudget::formatted(missingBytes) + " more is needed.";
    case Kind::alreadyStarted:
        return "Capture is already started.";
    case Kind::missingCameraBubble:
        return "The camera bubble is unavailable.";
    case Kind::missingCursorOverlay:
        return "The cursor overlay is unavailable.";
    case Kind::missingDisplay:
        return "The selected display is unavailable.";
    case Kind::missingVideo:
        return "Capture produced no video frames.";
    case Kind::notStarted:
        return "Capture is not started.";
    case Kind::invalidRegion:
        return "The selected region is outside the display.";
    // Leaves the switch for the shared return below, which also gives a value outside the
    // enumerators a text. With no default label, compilers can warn about a new kind that has no
    // case.
    case Kind::invalidOutput:
        break;
    }
    return "The completed recording is invalid.";
}

} // namespace

// The text is built from 0 missing bytes here, so a disk space failure with a real amount goes
// through insufficientDiskSpace().
CaptureControllerError::CaptureControllerError(Kind kind) : CaptureControllerError(kind, 0) {}

CaptureControllerError::CaptureControllerError(Kind kind, std::int64_t missingBytes)
    : kind_(kind), missingBytes_(missingBytes), text_(describe(kind, missingBytes)) {}

CaptureControllerError CaptureControllerError::insufficientDiskSpace(std::int64_t missingBytes) {
    return CaptureControllerError(Kind::insufficientDiskSpace, missingBytes);
}

} // namespace wexi
