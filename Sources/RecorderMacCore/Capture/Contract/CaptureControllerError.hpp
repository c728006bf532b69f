#pragma once

#include "Platform/Base/CaseError.hpp"

#include <cstdint>

namespace wexi {

enum class CaptureControllerErrorKind {
    insufficientDiskSpace,
    alreadyStarted,
    missingCameraBubble,
    missingCursorOverlay,
    missingDisplay,
    missingVideo,
    notStarted,
    invalidRegion,
    invalidOutput,
};

// The text the host receives as a diagnostic; too little disk space says how much is missing.
template <>
struct CaseErrorTexts<CaptureControllerErrorKind> {
    static constexpr std::array<const char*, 9> texts = {
        "Not enough free disk space.",
        "Capture is already started.",
        "The camera bubble is unavailable.",
        "The cursor overlay is unavailable.",
        "The selected display is unavailable.",
        "Capture produced no video frames.",
        "Capture is not started.",
        "The selected region is outside the display.",
        "The completed recording is invalid."};
};

// The screen recorder's failures; the camera recorder throws alreadyStarted and
// insufficientDiskSpace (also for a disk that filled) too.
class CaptureControllerError final : public CaseError<CaptureControllerErrorKind> {
public:
    using CaseError::CaseError;
    static CaptureControllerError insufficientDiskSpace(std::int64_t missingBytes);
    // insufficientDiskSpace of a recording whose disk filled while it was written: it stopped
    // there, and what it wrote before is kept.
    static CaptureControllerError diskFull();

    // The bytes still missing; 0 for every other kind, and for a disk that filled.
    std::int64_t missingBytes() const noexcept { return missingBytes_; }
    bool filledDuringRecording() const noexcept { return filledDuringRecording_; }

private:
    CaptureControllerError(std::int64_t missingBytes, std::string text,
                           bool filledDuringRecording = false)
        : CaseError(Kind::insufficientDiskSpace, std::move(text)), missingBytes_(missingBytes),
          filledDuringRecording_(filledDuringRecording) {}

    std::int64_t missingBytes_ = 0;
    bool filledDuringRecording_ = false;
};

} // namespace wexi
