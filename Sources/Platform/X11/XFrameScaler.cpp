#include "Platform/X11/XFrameScaler.hpp"

#include "Platform/X11/X11Error.hpp"
#include "Platform/X11/XPixels.hpp"

#include <algorithm>

namespace wexi {

namespace {

constexpr int rowAlignment = 64;

// Where a captured picture of `captured` pixels lands in a frame of `output` pixels. The size the
// stream started with fills the frame, as the output size was chosen for it; any other is scaled
// to fit with its aspect ratio kept and centred, its left edge on a 16-byte boundary so that the
// scaler writes aligned rows.
X11Rect pictureIn(X11Size output, X11Size captured, X11Size started) {
    if (captured == started || captured.width <= 0 || captured.height <= 0)
        return {0, 0, output.width, output.height};
    const std::int64_t wide = static_cast<std::int64_t>(captured.width) * output.height;
    const std::int64_t tall = static_cast<std::int64_t>(captured.height) * output.width;
    X11Size fitted = output;
    if (wide > tall)
        fitted.height = static_cast<std::int32_t>((tall + captured.width / 2) / captured.width);
    else if (wide < tall)
        fitted.width = static_cast<std::int32_t>((wide + captured.height / 2) / captured.height);
    fitted.width = std::clamp(fitted.width, 1, output.width);
    fitted.height = std::clamp(fitted.height, 1, output.height);
    return {(output.width - fitted.width) / 2 / 4 * 4, (output.height - fitted.height) / 2,
            fitted.width, fitted.height};
}

} // namespace

int alignedFrameStride(int width) {
    return (width * 4 + rowAlignment - 1) / rowAlignment * rowAlignment;
}

void XFrameScaler::captureResized(X11Size captured) {
    captured_ = captured;
    picture_ = pictureIn(output_, captured_, startSize_);
    scaler_.reset();
}

bool XFrameScaler::passesThrough() const {
    return output_ == captured_ && captured_.width * 4 % rowAlignment == 0;
}

void XFrameScaler::render(const std::uint8_t* source, int sourceStride, std::uint8_t* frame) {
    const int stride = frameStride();
    // Segments go back to the pool with whatever they held: the bars are painted afresh.
    paintBars(frame, stride);
    std::uint8_t* picture = frame + picture_.y * stride + picture_.x * 4;
    if (picture_.width == captured_.width && picture_.height == captured_.height) {
        copyPixels(picture, stride, source, sourceStride, captured_.width, captured_.height);
        return;
    }
    if (!scaler_)
        scaler_.reset(sws_getContext(captured_.width, captured_.height, AV_PIX_FMT_BGRA,
                                     picture_.width, picture_.height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr));
    if (!scaler_)
        throw X11Error(X11Error::Kind::requestFailed, "cannot scale to the output size");
    const std::uint8_t* sourcePlanes[1] = {source};
    const int sourceStrides[1] = {sourceStride};
    std::uint8_t* targetPlanes[1] = {picture};
    const int targetStrides[1] = {stride};
    sws_scale(scaler_.get(), sourcePlanes, sourceStrides, 0, captured_.height, targetPlanes,
              targetStrides);
}

void XFrameScaler::paintBars(std::uint8_t* frame, int stride) const {
    const X11Rect& p = picture_;
    if (p.y > 0)
        fillBlack(frame, stride, output_.width, p.y);
    if (p.bottom() < output_.height)
        fillBlack(frame + p.bottom() * stride, stride, output_.width, output_.height - p.bottom());
    if (p.x > 0)
        fillBlack(frame + p.y * stride, stride, p.x, p.height);
    if (p.right() < output_.width)
        fillBlack(frame + p.y * stride + p.right() * 4, stride, output_.width - p.right(),
                  p.height);
}

} // namespace wexi
