/*
 * Works in whole chroma pairs: sides and origins are halved, divided as integers and doubled, so
 * they come out even, and cleanAperture restates such a rectangle relative to the picture's
 * centre.
 */
#include "RecorderMacCore/Camera/CameraCrop.hpp"

#include <cmath>

namespace wexi {

CameraCropResult CameraCrop::sixteenByNine(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) {
        return {std::nullopt, 0, 0};
    }
    constexpr double sixteenByNineRatio = 16.0 / 9.0;
    constexpr double tolerance = sixteenByNineRatio * 0.01;
    const double deviation =
        std::fabs(static_cast<double>(width) / static_cast<double>(height) - sixteenByNineRatio);
    // 1920 x 1088 gives 1.765 against 1.778, inside the 0.0178 tolerance, so no rectangle is set.
    if (deviation <= tolerance) {
        return {std::nullopt, (width / 2) * 2, (height / 2) * 2};
    }
    std::int64_t cropWidth = 0;
    std::int64_t cropHeight = 0;
    // Cross-multiplied to compare the ratios without rounding. 2560 x 1080 is wider and becomes
    // 1920 x 1080; 640 x 480 is narrower and becomes 640 x 360.
    if (height * 16 < width * 9) {
        cropHeight = (height / 2) * 2;
        cropWidth = (((height / 2) * 32) / 18) * 2;
    } else {
        cropWidth = (width / 2) * 2;
        cropHeight = ((cropWidth * 9) / 32) * 2;
    }
    // Half the spare width, rounded down to even: 640 spare gives 320, 2 spare gives 0.
    const std::int64_t x = ((width - cropWidth) / 4) * 2;
    const std::int64_t y = ((height - cropHeight) / 4) * 2;
    return {CameraCropRect{static_cast<double>(x), static_cast<double>(y),
                           static_cast<double>(cropWidth), static_cast<double>(cropHeight)},
            cropWidth, cropHeight};
}

CameraCleanAperture CameraCrop::cleanAperture(const CameraCropRect& rect, std::int64_t sourceWidth,
                                              std::int64_t sourceHeight) {
    return {rect.width, rect.height,
            rect.x + rect.width * 0.5 - static_cast<double>(sourceWidth) * 0.5,
            rect.y + rect.height * 0.5 - static_cast<double>(sourceHeight) * 0.5};
}

} // namespace wexi
