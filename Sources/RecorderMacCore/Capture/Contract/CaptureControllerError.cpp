/*
 * Builds the two disk-space errors through the private constructor, which fixes their kind and
 * takes a specific text.
 */
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"

#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"

namespace wexi {

CaptureControllerError CaptureControllerError::insufficientDiskSpace(std::int64_t missingBytes) {
    return CaptureControllerError(
        missingBytes, "Not enough free disk space \u2014 about " +
                          FinalizationDiskBudget::formatted(missingBytes) + " more is needed.");
}

// Shares its kind with the error above, so the final true is what tells them apart.
CaptureControllerError CaptureControllerError::diskFull() {
    return CaptureControllerError(
        0, "The disk filled up during the recording; it was stopped and what was recorded is kept.",
        true);
}

} // namespace wexi
