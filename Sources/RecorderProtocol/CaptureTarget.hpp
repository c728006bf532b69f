#pragma once

#include "RecorderProtocol/JSONReader.hpp"
#include "RecorderProtocol/RectangleDip.hpp"

#include <string>
#include <variant>

namespace wexi {

/// What a recording captures, told by "type" on the wire: a whole display, a rectangle of a
/// display, or a camera in one of its formats. There is no window target.
class CaptureTarget {
public:
    struct Display {
        std::string sourceId;
        friend bool operator==(const Display&, const Display&) = default;
    };
    struct Region {
        std::string displaySourceId;
        RectangleDip regionDip;
        friend bool operator==(const Region&, const Region&) = default;
    };
    struct Camera {
        std::string cameraSourceId;
        std::string formatId;
        friend bool operator==(const Camera&, const Camera&) = default;
    };
    enum class Kind { display, region, camera };

    CaptureTarget(Display display) : value_(std::move(display)) {}
    CaptureTarget(Region region) : value_(std::move(region)) {}
    CaptureTarget(Camera camera) : value_(std::move(camera)) {}

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    /// The case's values; nullptr for another case.
    const Display* display() const noexcept { return std::get_if<Display>(&value_); }
    const Region* region() const noexcept { return std::get_if<Region>(&value_); }
    const Camera* camera() const noexcept { return std::get_if<Camera>(&value_); }

    /// Reads "type", then only the keys of its case; the keys of other cases are ignored. A
    /// "type" other than "display", "region" and "camera" fails with
    /// `RecorderProtocolDecodingError::unsupportedCaptureTarget` carrying the text.
    static CaptureTarget decode(const Json& value, const CodingPath& path = {});
    /// Writes "type" and the keys of its case only.
    Json encode(const CodingPath& path = {}) const;

    friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;

private:
    std::variant<Display, Region, Camera> value_;
};

} // namespace wexi
