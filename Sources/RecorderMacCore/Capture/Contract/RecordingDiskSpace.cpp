/*
 * Compares the free space on the session folder's volume with the required bytes before recording.
 */
#include "RecorderMacCore/Capture/Contract/RecordingDiskSpace.hpp"

#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"
#include "RecorderMacCore/Capture/Contract/CaptureControllerError.hpp"

namespace wexi {

void requireFreeBytes(const std::filesystem::path& sessionDirectory, std::int64_t required,
                      const FreeBytesQuery& freeBytes) {
    // A trailing separator asks about the folder's own volume.
    const std::filesystem::path volume = sessionDirectory / "";
    // An empty std::function throws when called, hence the test first.
    const std::optional<std::int64_t> free =
        freeBytes ? freeBytes(volume) : FinalizationDiskBudget::freeBytes(volume);
    // With 100 bytes required and 60 free, the error carries 40.
    if (const auto missing = FinalizationDiskBudget::shortfall(free, required)) {
        throw CaptureControllerError::insufficientDiskSpace(*missing);
    }
}

} // namespace wexi
