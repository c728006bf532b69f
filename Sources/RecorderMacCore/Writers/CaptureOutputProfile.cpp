/*
 * Both bit rates come from one formula, pixels times bits per pixel times a frame-rate factor,
 * held between a shared floor and their own ceiling. Picture size is worked out separately, by
 * shrinking into a 16:9 box.
 */
#include "RecorderMacCore/Writers/CaptureOutputProfile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wexi {

namespace {

std::int64_t averageBitRate(PixelSize size, double fps, double bitsPerPixel, std::int64_t ceiling) {
    // Relative to 30 fps: 60 or more doubles the product, 1 or less divides it by 30.
    const double factor = fps <= 1 ? 1.0 / 30.0 : std::min(fps, 60.0) / 30.0;
    const double product = size.width * size.height * bitsPerPixel * factor;
    // A size that is not finite cannot come from display geometry; answer the floor rather than
    // invoking an undefined conversion.
    if (!std::isfinite(product)) {
        return product > 0 ? ceiling : CaptureOutputProfile::minimumBitRate;
    }
    // Just under the 64-bit maximum, so the cast below stays in range.
    constexpr double top = 9.2e18;
    const auto truncated = product >= top
                               ? std::numeric_limits<std::int64_t>::max()
                               : (product <= -top ? std::numeric_limits<std::int64_t>::min()
                                                  : static_cast<std::int64_t>(product));
    // 1920x1080 at 30 fps and 3 bits gives 6,220,800, raised here to 8,000,000.
    return std::max(std::min(truncated, ceiling), CaptureOutputProfile::minimumBitRate);
}

double atLeastTwo(double value) {
    return value > 2 ? value : 2;
}

} // namespace

std::int64_t CaptureOutputProfile::h264AverageBitRate(PixelSize size, double fps) {
    return averageBitRate(size, fps, 3, maximumBitRate);
}

std::int64_t CaptureOutputProfile::cameraH264AverageBitRate(PixelSize size, double fps) {
    return averageBitRate(size, fps, 4, cameraMaximumBitRate);
}

PixelSize CaptureOutputProfile::maximumRecordingSize(PixelSize size, double maxHeight) {
    // "value > 2 ? value : 2" also turns NaN into 2.
    const double w = atLeastTwo(size.width);
    const double h = atLeastTwo(size.height);
    const double m = atLeastTwo(maxHeight);
    const double wide = (16 * m) / 9;
    // Portrait turns the box on its side: 1080x1920 with a limit of 1080 is not shrunk.
    const double boxWidth = h > w ? m : wide;
    const double boxHeight = h > w ? wide : m;
    double scale = std::min(boxWidth / w, 1.0);
    scale = std::min(boxHeight / h, scale);
    // Flooring the half keeps sides even: 1001 at scale 1 becomes 1000.
    const double width = 2 * std::floor(w * scale * 0.5);
    const double height = 2 * std::floor(h * scale * 0.5);
    return {std::max(width, 2.0), std::max(height, 2.0)};
}

} // namespace wexi
