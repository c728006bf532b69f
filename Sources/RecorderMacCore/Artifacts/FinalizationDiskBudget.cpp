/*
 * Estimates the disk room that a recording and its finalisation take, compares it with what a
 * volume has free, and words byte counts for people. A capture's size follows from its bit rates
 * and duration, and is then counted once for the raw files and once more, with the margin, through
 * requiredFreeBytes. The functions keep no state, so they can be called in any order; the volume
 * is asked in freeBytes alone, whose answer shortfall takes as it is, absent included.
 */
#include "RecorderMacCore/Artifacts/FinalizationDiskBudget.hpp"

#include "Platform/Base/PosixFiles.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace wexi {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? int64Max : int64Min;
    }
    return sum;
}

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    // A difference overflows only when the signs differ: a negative b means the result grew past
    // the upper limit.
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? int64Max : int64Min;
    }
    return difference;
}

// Only called with non-negative operands.
std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return int64Max;
    }
    return product;
}

} // namespace

std::int64_t FinalizationDiskBudget::requiredFreeBytes(std::int64_t rawVideoBytes) {
    return saturatingAdd(std::max<std::int64_t>(rawVideoBytes, 0), finalizationMarginBytes);
}

std::int64_t FinalizationDiskBudget::captureRequiredFreeBytes(std::int64_t videoBitsPerSecond,
                                                              std::int64_t audioTrackCount,
                                                              double durationSeconds) {
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(durationSeconds > 0)) {
        return 0;
    }
    const std::int64_t bitsPerSecond = saturatingAdd(
        std::max<std::int64_t>(videoBitsPerSecond, 0),
        saturatingMultiply(std::max<std::int64_t>(audioTrackCount, 0), audioBitsPerSecondPerTrack));
    if (bitsPerSecond <= 0) {
        return 0;
    }
    // Worked through: 8,000,000 bit/s of video and two audio tracks make 8,384,000 bit/s, or
    // 1,048,000 bytes/s, so 60 seconds take 62,880,000 bytes.
    const double estimate =
        std::round(static_cast<double>(bitsPerSecond) * 0.125 * durationSeconds);
    // 2^63 is the first double that no longer fits; an infinite duration lands here too.
    const std::int64_t bytes =
        estimate >= 9223372036854775808.0 ? int64Max : static_cast<std::int64_t>(estimate);
    // Twice the capture plus one margin: 62,880,000 bytes ask for 325,760,000.
    return saturatingAdd(bytes, requiredFreeBytes(bytes));
}

std::optional<std::int64_t> FinalizationDiskBudget::shortfall(std::optional<std::int64_t> freeBytes,
                                                              std::int64_t requiredBytes) {
    if (!freeBytes) {
        return std::nullopt;
    }
    // With 500 MB required and 350 MB free, 150 MB are missing; an exact fit leaves 0 and counts
    // as room.
    const std::int64_t missing = saturatingSubtract(requiredBytes, *freeBytes);
    if (missing <= 0) {
        return std::nullopt;
    }
    return missing;
}

std::optional<std::int64_t>
FinalizationDiskBudget::freeBytes(const std::filesystem::path& onVolumeContaining) {
    const std::string& text = onVolumeContaining.native();
    // "/a/b.mp4" asks about "/a", so the file itself need not exist yet, while "/a/b/" is asked as
    // given.
    const std::filesystem::path folder =
        !text.empty() && text.back() == '/' ? onVolumeContaining : onVolumeContaining.parent_path();
    return posix::availableBytesOnVolume(folder);
}

std::string FinalizationDiskBudget::formatted(std::int64_t bytes) {
    const std::int64_t count = std::max<std::int64_t>(bytes, 0);
    if (count < 1'000'000'000) {
        // Integer division cuts the rest off, so 999,999,999 bytes read "999 MB" and never "1000
        // MB".
        return std::to_string(count / 1'000'000) + " MB";
    }
    // to_chars prints a full stop whatever the locale, rounded as printf's "%.1f" rounds.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(count) / 1e9,
                      std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr) + " GB";
}

} // namespace wexi
