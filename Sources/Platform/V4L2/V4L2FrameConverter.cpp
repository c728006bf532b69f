#include "Platform/V4L2/V4L2FrameConverter.hpp"

#include "Platform/Media/FFmpegHandles.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <linux/videodev2.h>

namespace wexi {

namespace {

// A camera that pads its JPEG frames puts its padding after the end marker; looking this far
// back finds the marker of a whole frame and none in a cut one (compressed data never holds it).
constexpr std::size_t jpegEndSearch = 64;

bool isJPEG(std::uint32_t fourcc) {
    return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG;
}

// The JPEG starts with its start marker and ends with its end marker, padding aside.
bool isWholeJPEG(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        return false;
    }
    while (size > 2 && data[size - 1] == 0) {
        --size;
    }
    const std::size_t first = size > jpegEndSearch ? size - jpegEndSearch : 2;
    for (std::size_t at = size - 1; at > first; --at) {
        if (data[at] == 0xD9 && data[at - 1] == 0xFF) {
            return true;
        }
    }
    return false;
}

// The JPEG variants of FFmpeg's planar formats are those formats at full range.
AVPixelFormat withoutRange(AVPixelFormat format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        return AV_PIX_FMT_YUV411P;
    default:
        return format;
    }
}

// Full-range codes scaled to the video range in place: luma to 16-235, chroma to 16-240.
void toVideoRange(PixelBuffer& picture) {
    std::uint8_t luma[256];
    std::uint8_t chroma[256];
    for (int code = 0; code < 256; ++code) {
        luma[code] = static_cast<std::uint8_t>((code * 219 + 127) / 255 + 16);
        chroma[code] =
            static_cast<std::uint8_t>(((code - 128) * 224 + (code < 128 ? -127 : 127)) / 255 + 128);
    }
    for (int plane = 0; plane < 2; ++plane) {
        const std::uint8_t* table = plane == 0 ? luma : chroma;
        const int bytes = plane == 0 ? picture.width() : (picture.width() + 1) / 2 * 2;
        for (int row = 0; row < picture.planeHeight(plane); ++row) {
            std::uint8_t* line =
                picture.plane(plane) + static_cast<std::size_t>(row) * picture.stride(plane);
            for (int column = 0; column < bytes; ++column) {
                line[column] = table[line[column]];
            }
        }
    }
}

std::size_t packedRowBytes(std::uint32_t width) {
    return (static_cast<std::size_t>(width) + 1) / 2 * 4;
}

} // namespace

// Converts pictures of one source layout into the pool's NV12 pictures, made again when the
// layout changes (a JPEG camera may change its sampling from one frame to the next). swscale has
// fast paths into planar 4:2:0, not into NV12, so it writes planar chroma that is then
// interleaved: a YUYV frame costs a fraction of what the general scaler takes for NV12.
struct V4L2FrameConverter::Scaler {
    SwsContextHandle context;
    AVPixelFormat source = AV_PIX_FMT_NONE;
    YCbCrRange range = YCbCrRange::video;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> blue;
    std::vector<std::uint8_t> red;

    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }

    void prepare(AVPixelFormat format, YCbCrRange sourceRange, int pictureWidth,
                 int pictureHeight) {
        if (context && format == source && sourceRange == range && pictureWidth == width &&
            pictureHeight == height) {
            return;
        }
        // The ranges are set before the context is set up: swscale picks its path from them,
        // and a path chosen without them copies the codes unscaled. Box filtering averages the
        // two rows of chroma that 4:2:0 keeps one of.
        context.reset(sws_alloc_context());
        if (!context) {
            throw FFmpegError("allocate camera picture converter", AVERROR(ENOMEM));
        }
        const std::pair<const char*, std::int64_t> options[] = {
            {"srcw", pictureWidth},
            {"srch", pictureHeight},
            {"src_format", format},
            {"src_range", sourceRange == YCbCrRange::full ? 1 : 0},
            {"dstw", pictureWidth},
            {"dsth", pictureHeight},
            {"dst_format", AV_PIX_FMT_YUV420P},
            {"dst_range", 0},
            {"sws_flags", SWS_AREA},
        };
        for (const auto& [name, value] : options) {
            checkFFmpeg(av_opt_set_int(context.get(), name, value, 0),
                        "configure camera picture converter");
        }
        checkFFmpeg(sws_init_context(context.get(), nullptr, nullptr),
                    "create camera picture converter");
        source = format;
        range = sourceRange;
        width = pictureWidth;
        height = pictureHeight;
        blue.assign(static_cast<std::size_t>(chromaWidth()) * chromaHeight(), 128);
        red.assign(blue.size(), 128);
    }

    void scale(const std::uint8_t* const planes[], const int strides[], PixelBuffer& picture) {
        std::uint8_t* targets[4] = {picture.plane(0), blue.data(), red.data(), nullptr};
        const int targetStrides[4] = {picture.stride(0), chromaWidth(), chromaWidth(), 0};
        sws_scale(context.get(), planes, strides, 0, height, targets, targetStrides);
        for (int row = 0; row < chromaHeight(); ++row) {
            std::uint8_t* pairs =
                picture.plane(1) + static_cast<std::size_t>(row) * picture.stride(1);
            const std::uint8_t* cb = blue.data() + static_cast<std::size_t>(row) * chromaWidth();
            const std::uint8_t* cr = red.data() + static_cast<std::size_t>(row) * chromaWidth();
            for (int column = 0; column < chromaWidth(); ++column) {
                pairs[column * 2] = cb[column];
                pairs[column * 2 + 1] = cr[column];
            }
        }
    }

    // swscale's YUYV path fills chroma for pairs of rows only: an odd last row takes its own.
    void finishOddRow(const std::uint8_t* lastRow, PixelBuffer& picture) {
        if (height % 2 == 0) {
            return;
        }
        std::uint8_t* pairs =
            picture.plane(1) + static_cast<std::size_t>(chromaHeight() - 1) * picture.stride(1);
        for (int column = 0; column < chromaWidth(); ++column) {
            pairs[column * 2] = lastRow[column * 4 + 1];
            pairs[column * 2 + 1] = lastRow[column * 4 + 3];
        }
    }
};

struct V4L2FrameConverter::Decoder {
    CodecContextHandle context;
    PacketHandle packet = makePacket();
    FrameHandle frame = makeFrame();
};

bool V4L2FrameConverter::converts(std::uint32_t fourcc) {
    return fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_NV12 || isJPEG(fourcc);
}

V4L2FrameConverter::V4L2FrameConverter(const V4L2StreamFormat& format, std::size_t picturesOut)
    : format_(format), picturesOut_(std::max<std::size_t>(picturesOut, 1)),
      pool_({PixelFormat::nv12, static_cast<int>(format.width), static_cast<int>(format.height),
             YCbCrRange::video}),
      scaler_(std::make_unique<Scaler>()) {
    if (!converts(format.fourcc)) {
        throw std::invalid_argument("no conversion from this camera's pixel format");
    }
    if (format.width > 16384 || format.height > 16384) {
        throw std::invalid_argument("camera picture too large");
    }
    if (isJPEG(format.fourcc)) {
        routeFFmpegLogsToSystemLog();
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        if (codec == nullptr) {
            throw FFmpegError("find the JPEG decoder", AVERROR_DECODER_NOT_FOUND);
        }
        decoder_ = std::make_unique<Decoder>();
        decoder_->context.reset(avcodec_alloc_context3(codec));
        if (!decoder_->context) {
            throw FFmpegError("allocate the JPEG decoder", AVERROR(ENOMEM));
        }
        // A damaged header must not make the decoder allocate a picture larger than the
        // stream's. The decoder counts its padded rows and whole blocks: the bound leaves room
        // for both.
        const auto padded = [](std::uint32_t side, std::int64_t unit) {
            return (std::int64_t{side} + unit - 1) / unit * unit + unit;
        };
        decoder_->context->max_pixels = padded(format.width, 128) * padded(format.height, 32);
        decoder_->context->thread_count = 1;
        checkFFmpeg(avcodec_open2(decoder_->context.get(), codec, nullptr),
                    "open the JPEG decoder");
    }
}

V4L2FrameConverter::~V4L2FrameConverter() = default;

std::shared_ptr<PixelBuffer> V4L2FrameConverter::drop() {
    ++dropped_;
    return nullptr;
}

std::shared_ptr<PixelBuffer> V4L2FrameConverter::convert(const std::uint8_t* data,
                                                         std::size_t size) {
    if (data == nullptr || size == 0) {
        return drop();
    }
    switch (format_.fourcc) {
    case V4L2_PIX_FMT_YUYV:
        return convertPacked(data, size);
    case V4L2_PIX_FMT_NV12:
        return convertNV12(data, size);
    default:
        return convertJPEG(data, size);
    }
}

std::shared_ptr<PixelBuffer> V4L2FrameConverter::convertPacked(const std::uint8_t* data,
                                                               std::size_t size) {
    const std::size_t stride =
        std::max<std::size_t>(format_.bytesPerLine, packedRowBytes(format_.width));
    if (size < stride * format_.height) {
        return drop();
    }
    auto picture = pool_.createPixelBuffer(picturesOut_);
    if (!picture) {
        return drop();
    }
    scaler_->prepare(AV_PIX_FMT_YUYV422, format_.range, static_cast<int>(format_.width),
                     static_cast<int>(format_.height));
    const std::uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
    scaler_->scale(planes, strides, *picture);
    if (format_.range == YCbCrRange::video) {
        scaler_->finishOddRow(data + stride * (format_.height - 1), *picture);
    }
    return picture;
}

std::shared_ptr<PixelBuffer> V4L2FrameConverter::convertNV12(const std::uint8_t* data,
                                                             std::size_t size) {
    const std::size_t stride = std::max<std::size_t>(format_.bytesPerLine, format_.width);
    const std::size_t chromaRows = (format_.height + 1) / 2;
    if (size < stride * (format_.height + chromaRows)) {
        return drop();
    }
    auto picture = pool_.createPixelBuffer(picturesOut_);
    if (!picture) {
        return drop();
    }
    const std::uint8_t* chroma = data + stride * format_.height;
    const std::size_t chromaBytes = (static_cast<std::size_t>(format_.width) + 1) / 2 * 2;
    for (std::uint32_t row = 0; row < format_.height; ++row) {
        std::memcpy(picture->plane(0) + row * static_cast<std::size_t>(picture->stride(0)),
                    data + row * stride, format_.width);
    }
    for (std::size_t row = 0; row < chromaRows; ++row) {
        std::memcpy(picture->plane(1) + row * static_cast<std::size_t>(picture->stride(1)),
                    chroma + row * stride, chromaBytes);
    }
    if (format_.range == YCbCrRange::full) {
        // swscale copies NV12 to NV12 as it is, whatever the ranges: the codes are scaled here.
        toVideoRange(*picture);
    }
    return picture;
}

std::shared_ptr<PixelBuffer> V4L2FrameConverter::convertJPEG(const std::uint8_t* data,
                                                             std::size_t size) {
    if (!isWholeJPEG(data, size) || size > static_cast<std::size_t>(INT32_MAX)) {
        return drop();
    }
    AVCodecContext& context = *decoder_->context;
    AVPacket& packet = *decoder_->packet;
    AVFrame& frame = *decoder_->frame;
    // Not reference-counted: the decoder copies what it keeps.
    packet.data = const_cast<std::uint8_t*>(data);
    packet.size = static_cast<int>(size);
    const int sent = avcodec_send_packet(&context, &packet);
    packet.data = nullptr;
    packet.size = 0;
    av_frame_unref(&frame);
    if (sent < 0 || avcodec_receive_frame(&context, &frame) < 0) {
        // Whatever a damaged frame left in the decoder must not reach the next one.
        avcodec_flush_buffers(&context);
        return drop();
    }
    const bool whole = frame.decode_error_flags == 0 && (frame.flags & AV_FRAME_FLAG_CORRUPT) == 0;
    if (!whole || frame.width != static_cast<int>(format_.width) ||
        frame.height != static_cast<int>(format_.height) || frame.data[0] == nullptr) {
        av_frame_unref(&frame);
        return drop();
    }
    auto picture = pool_.createPixelBuffer(picturesOut_);
    if (!picture) {
        av_frame_unref(&frame);
        return drop();
    }
    const auto decoded = static_cast<AVPixelFormat>(frame.format);
    // JPEG's codes span the full range unless the stream says otherwise.
    const YCbCrRange range =
        frame.color_range == AVCOL_RANGE_MPEG && withoutRange(decoded) == decoded
            ? YCbCrRange::video
            : YCbCrRange::full;
    scaler_->prepare(withoutRange(decoded), range, frame.width, frame.height);
    scaler_->scale(frame.data, frame.linesize, *picture);
    av_frame_unref(&frame);
    return picture;
}

} // namespace wexi
