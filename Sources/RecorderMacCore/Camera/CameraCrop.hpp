#pragma once

#include "RecorderMacCore/Geometry/Geometry.hpp"

#include <cstdint>
#include <optional>

namespace wexi {

// The centred 16:9 cut of a camera format and the picture size that results.
struct CameraCropResult {
    // Absent when the source is close enough to 16:9 to be used whole.
    std::optional<CameraCropRect> rect;
    // The output picture, both sides even.
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const CameraCropResult&, const CameraCropResult&) = default;
};

// Where a crop lies as a clean aperture: its size and the offset of its centre from the
// picture's centre (fractional or negative as the crop falls).
struct CameraCleanAperture {
    double width = 0;
    double height = 0;
    double horizontalOffset = 0;
    double verticalOffset = 0;
    friend bool operator==(const CameraCleanAperture&, const CameraCleanAperture&) = default;
};

// The 16:9 geometry that the camera preview and the camera recording share. Sizes and origins
// come out even so that a cut never splits the 2 x 2 chroma blocks of a 4:2:0 picture.
class CameraCrop {
public:
    // Within 1 % of 16:9 the whole picture is kept (rounded down to even sides); a wider source
    // keeps its height, a narrower one its width. A source without area gives no crop and a 0 x 0
    // picture, which the caller refuses.
    static CameraCropResult sixteenByNine(std::int64_t width, std::int64_t height);

    static CameraCleanAperture cleanAperture(const CameraCropRect& rect, std::int64_t sourceWidth,
                                             std::int64_t sourceHeight);
};

} // namespace wexi
