#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wexi {

// Finalisation writes a second full copy of a recording before it deletes the raw files, so a
// recording needs room twice over. These rules estimate that room; all arithmetic saturates at
// the 64-bit limits instead of overflowing.
struct FinalizationDiskBudget {
    static constexpr std::int64_t finalizationMarginBytes = 200'000'000;
    static constexpr std::int64_t audioBitsPerSecondPerTrack = 192'000;

    // Room that finalising a raw video of this size needs: the copy plus the margin.
    static std::int64_t requiredFreeBytes(std::int64_t rawVideoBytes);

    // Room that recording for durationSeconds and then finalising needs; 0 when nothing will be
    // recorded.
    static std::int64_t captureRequiredFreeBytes(std::int64_t videoBitsPerSecond,
                                                 std::int64_t audioTrackCount,
                                                 double durationSeconds);

    // Bytes still missing, absent when the volume could not be asked or there is room.
    static std::optional<std::int64_t> shortfall(std::optional<std::int64_t> freeBytes,
                                                 std::int64_t requiredBytes);

    // Free bytes of the volume holding the location: the folder itself when the path ends with
    // "/", else its parent folder. Absent when the volume cannot be asked.
    static std::optional<std::int64_t> freeBytes(const std::filesystem::path& onVolumeContaining);

    // "12.3 GB" from 1,000,000,000 bytes up, else whole megabytes ("999 MB"); negatives as 0.
    static std::string formatted(std::int64_t bytes);
};

} // namespace wexi
