#pragma once

#include "Platform/Base/MediaBuffers.hpp"
#include "Platform/Base/PixelBufferPool.hpp"
#include "Platform/V4L2/V4L2CaptureStream.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace wexi {

// Turns the frames of one V4L2 stream (YUYV, motion JPEG or JPEG, NV12) into the video-range
// NV12 pictures the recorder works with, of the stream's size, from a pool of its own. A frame
// that cannot be turned into a whole picture (short, damaged, undecodable JPEG, a picture of
// another size) is dropped and counted, as is one that comes while every picture of the pool is
// still held downstream: the camera never piles up pictures. For one thread at a time.
class V4L2FrameConverter {
public:
    static bool converts(std::uint32_t fourcc);

    // Throws std::invalid_argument for a pixel format it does not convert or a size that is not
    // positive, FFmpegError when FFmpeg cannot set up the conversion.
    explicit V4L2FrameConverter(const V4L2StreamFormat& format, std::size_t picturesOut = 6);
    ~V4L2FrameConverter();
    V4L2FrameConverter(const V4L2FrameConverter&) = delete;
    V4L2FrameConverter& operator=(const V4L2FrameConverter&) = delete;

    // The frame's picture, or null when it was dropped.
    std::shared_ptr<PixelBuffer> convert(const std::uint8_t* data, std::size_t size);

    std::uint64_t droppedFrames() const { return dropped_; }

private:
    struct Decoder;
    struct Scaler;

    std::shared_ptr<PixelBuffer> drop();
    std::shared_ptr<PixelBuffer> convertPacked(const std::uint8_t* data, std::size_t size);
    std::shared_ptr<PixelBuffer> convertNV12(const std::uint8_t* data, std::size_t size);
    std::shared_ptr<PixelBuffer> convertJPEG(const std::uint8_t* data, std::size_t size);

    const V4L2StreamFormat format_;
    const std::size_t picturesOut_;
    PixelBufferPool pool_;
    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<Scaler> scaler_;
    std::uint64_t dropped_ = 0;
};

} // namespace wexi
