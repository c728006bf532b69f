#pragma once

// Internal to the X11 layer: how the screen stream's captured picture becomes a frame of the
// output size. The size the stream started with fills the frame, as the output size was chosen
// for it; a display that changed size since is scaled to fit with its aspect ratio kept, centred
// between black bars.

#include "Platform/Media/FFmpegHandles.hpp"
#include "Platform/X11/X11Geometry.hpp"

#include <cstdint>

namespace wexi {

// Bytes between the rows of a frame `width` pixels wide: rows start on 64-byte boundaries, so
// that encoders and converters read them aligned.
int alignedFrameStride(int width);

class XFrameScaler {
public:
    // `startSize`: the size of the capture at the start, which `output` was chosen for.
    XFrameScaler(X11Size output, X11Size startSize) : output_(output), startSize_(startSize) {}

    X11Size outputSize() const { return output_; }
    int frameStride() const { return alignedFrameStride(output_.width); }

    // Captures of `captured` pixels from the next frame on.
    void captureResized(X11Size captured);
    // Whether a captured picture is a frame as it is: it fills the frame unscaled and its rows
    // are aligned as every frame's must be.
    bool passesThrough() const;
    // Paints the bars and copies or scales (bilinear) the captured picture, rows `sourceStride`
    // bytes apart, into `frame`. Throws X11Error requestFailed when no scaler can be had.
    void render(const std::uint8_t* source, int sourceStride, std::uint8_t* frame);

private:
    // Blackens the parts of a frame its picture leaves free.
    void paintBars(std::uint8_t* frame, int stride) const;

    const X11Size output_;
    const X11Size startSize_;
    X11Size captured_;
    // Where the captured picture lands in each frame.
    X11Rect picture_;
    // Made on the first frame that needs it, for the capture's size of that time.
    SwsContextHandle scaler_;
};

} // namespace wexi
